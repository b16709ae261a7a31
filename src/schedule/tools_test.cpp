/*
 * Calls schedule_prompt through its dynamic tool wrapper, with JSON arguments, against a Schedules
 * handle on a FakeClock. The tests check the reply's JSON and text, where the first firing falls,
 * and that both argument errors and scheduler refusals leave the schedule empty and use no id.
 * They also check the exact schema and the approval answer, and that the task tools list and kill
 * loops through the same handle.
 */
#include "schedule/tools.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tasks/task_tools.hpp"

namespace vesk::schedule {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

class SchedulePromptTool : public ::testing::Test {
 protected:
  std::shared_ptr<support::FakeClock> clock = std::make_shared<support::FakeClock>();
  std::shared_ptr<Schedules> schedules = std::make_shared<Schedules>(clock);
  // Wrapping with into_dyn sends every call through JSON reading, so argument errors are tested
  // too.
  std::shared_ptr<tool::ToolDyn> tool = tool::into_dyn(SchedulePrompt(schedules));

  // The output's JSON and the text the model reads, or "error " and the error.
  std::pair<ordered_json, std::string> call(std::string_view args) {
    tool::ToolCallContext ctx{std::nullopt, protocol::ToolCallId("c"), paths::AbsPath::from_bytes("/tmp").value(), {}};
    auto out = tool->call(ctx, support::JsonValue(ordered_json::parse(args)));
    // On failure the first element is the error's custom kind. Argument errors carry an empty
    // kind, as the cases below expect.
    if (!out) return {ordered_json(out.error().custom_kind()), "error " + out.error().message()};
    EXPECT_EQ(out->content.size(), 1u);
    const auto* text = out->content.at(0).get_if<protocol::ContentBlock::Text>();
    return {*out->value, text ? text->text : std::string()};
  }
};

TEST_F(SchedulePromptTool, SchedulesOneIntervalAheadAndSaysHowToFollowIt) {
  // The spaces around "5m" are trimmed by parse_interval, and the unknown "extra" field does not
  // make the call fail.
  auto [value, text] = call(R"({"interval":" 5m ","prompt":"check the build","extra":1})");
  EXPECT_EQ(value, ordered_json::parse(R"({"task_id":"loop_1","interval":"5m","first_in_seconds":300})"));
  EXPECT_EQ(text,
            "loop_1 scheduled every 5m — first in 300s. `list_tasks` shows it, `task_output loop_1` says what it has "
            "done, `kill_task loop_1` stops it.");
  {
    auto locked = schedules->lock();
    ASSERT_EQ(locked->tasks().size(), 1u);
    EXPECT_TRUE(locked->tasks()[0].by_agent);
    // The add used fire_now false, so the loop is due at now + 300s and not a moment before.
    EXPECT_EQ(locked->take_due(clock->now()), std::nullopt);  // not at once
    EXPECT_EQ(locked->take_due(clock->now() + 299s), std::nullopt);
    EXPECT_EQ(locked->take_due(clock->now() + 300s), (Fired{1, "check the build"}));
  }
  EXPECT_EQ(call(R"({"interval":"90m","prompt":"p"})").first["interval"], "90m");
  // 120 minutes is a whole number of hours, so the reply says "2h".
  EXPECT_EQ(call(R"({"interval":"120m","prompt":"p"})").first["interval"], "2h");
}

TEST_F(SchedulePromptTool, FailuresLeaveTheScheduleAsItWas) {
  struct Case {
    std::string args;
    std::string kind;
    std::string text;
  };
  // The cases cover both failure layers: JSON reading (an empty kind) and run, whether from
  // parse_interval or a scheduler refusal.
  const std::vector<Case> cases = {
      {R"({"interval":"30s","prompt":"p"})", "schedule_refused", "error schedule_refused: interval must be at least 60s"},
      {R"({"interval":" 5 minutes","prompt":"p"})", "bad_interval",
       "error bad_interval: ` 5 minutes` is not an interval — a whole number and one of s, m, h, d, as in `5m`"},
      {R"({"interval":"5m","prompt":"  "})", "schedule_refused", "error schedule_refused: a loop needs a prompt"},
      {R"({"interval":"5m"})", "", "error invalid arguments for `schedule_prompt`: missing field `prompt`"},
      {R"({"interval":300,"prompt":"p"})", "", "error invalid arguments for `schedule_prompt`: invalid type"},
  };
  for (const auto& c : cases) {
    auto [kind, text] = call(c.args);
    EXPECT_EQ(kind, c.kind) << c.args;
    // Only the start is compared, so any text after it does not affect the result.
    EXPECT_TRUE(text.starts_with(c.text)) << c.args << "\n" << text;
  }
  EXPECT_TRUE(schedules->is_empty());
  // None of the failures used an id.
  EXPECT_EQ(call(R"({"interval":"1m","prompt":"p"})").first["task_id"], "loop_1");
  // Ids 2 through 50 fill the list to kMaxLoops, so the next call is refused for the count.
  for (int i = 2; i <= 50; ++i) ASSERT_EQ(call(R"({"interval":"1m","prompt":"p"})").first["task_id"], fmt::format("loop_{}", i));
  EXPECT_EQ(call(R"({"interval":"1m","prompt":"p"})").second,
            "error schedule_refused: 50 loops are already running — stop one first");
}

TEST_F(SchedulePromptTool, NeverAsksAndOffersItsExactSchema) {
  const auto root = paths::AbsPath::from_bytes("/tmp").value();
  EXPECT_EQ(tool->id(), "schedule_prompt");
  EXPECT_EQ(tool->capabilities(),
            (tool::ToolCapabilities{std::nullopt, true, tool::ApprovalRequirement::ByPolicy, tool::ToolKind::Other}));
  // The same answer is expected whatever the arguments, including an array and a bare number.
  for (const char* args : {R"({"interval":"5m","prompt":"p"})", "[]", "7"}) {
    EXPECT_EQ(tool->call_approval(root, support::JsonValue(ordered_json::parse(args))),
              tool::ApprovalRequirement::ByPolicy)
        << args;
  }
  EXPECT_EQ(*tool->input_schema(), ordered_json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "title": "SchedulePromptArgs",
    "type": "object",
    "required": ["interval", "prompt"],
    "properties": {
      "interval": {"description": "How often to send it: a whole number and one of `s`, `m`, `h`, `d` — `90s`, `5m`, `2h`, `1d`. At least 60 seconds.", "type": "string"},
      "prompt": {"description": "The instruction to send each time, written the way a person would write it. It arrives with no memory of this turn attached beyond the conversation itself, so name what to look at.", "type": "string"}
    }
  })"));
  // The description embeds kMinInterval and kMaxLoops, so changing either constant changes this
  // text.
  EXPECT_TRUE(tool->description({}).find("Minimum interval 60s, at most 50 at once.") != std::string::npos);
}

// The task tools see loops through the handle like any other source.
TEST_F(SchedulePromptTool, TheTaskToolsListReadAndKillLoops) {
  ASSERT_EQ(call(R"({"interval":"5m","prompt":"check the build"})").first["task_id"], "loop_1");
  // The handle is passed as a task source, as any other source would be.
  const tasks::TaskSources sources{schedules};
  tool::ToolCallContext ctx{std::nullopt, protocol::ToolCallId("c"), paths::AbsPath::from_bytes("/tmp").value(), {}};
  auto listed = tasks::ListTasks(sources).run({}, ctx);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->tasks.size(), 1u);
  EXPECT_EQ(listed->tasks[0].task_id, "loop_1");
  EXPECT_EQ(listed->tasks[0].kind, "loop");
  EXPECT_EQ(listed->tasks[0].status, "running");
  EXPECT_EQ(listed->tasks[0].description, "every 5m · check the build");
  // Killing through the task tools removes the loop from the handle itself.
  auto killed = tasks::KillTask(sources).run({"loop_1"}, ctx);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(schedules->is_empty());
}

}  // namespace
}  // namespace vesk::schedule
