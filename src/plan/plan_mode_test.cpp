/*
 * A fixture installs plan mode into a fresh registry, with a temporary plans directory and a
 * lowered flag. It drives turns the way a host would, through on_turn_start,
 * contribute_turn_context and on_turn_end. turn() reduces each turn's fragments to short labels,
 * so tests compare sequences of turns. The tests cover registration in every role, the reminder
 * cycle after a tool entry, flag changes settled at turn boundaries, and how the gate and reviewer
 * limit write_file to the plan file.
 */
#include "plan/plan_mode.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool/dynamic.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::plan {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class PlanModeTest : public ::testing::Test {
 protected:
  PlanModeTest() {
    mode = install(builder, flag, home / "plans", false);
    registry = std::move(builder).build();
  }
  // The ids (and for reminders the first line inside the wrapping) of one turn.
  std::vector<std::string> turn() {
    // Labels: "exit", "returning", "short", "full" with no plan written, and "full+plan" once the
    // plan file has content.
    auto& lifecycle = *registry.turn_lifecycle()[0];
    lifecycle.on_turn_start(ctx, protocol::TurnId::new_v7());
    std::vector<std::string> out;
    for (const auto& f : registry.context_contributors()[0]->contribute_turn_context(ctx)) {
      if (f.name == "plan-mode/exit") {
        out.push_back("exit");
        continue;
      }
      EXPECT_EQ(f.order, 201);
      EXPECT_TRUE(f.text.starts_with("<system-reminder>\n") && f.text.ends_with("\n</system-reminder>"));
      // 18 is the length of "<system-reminder>\n", so body starts with the reminder's first line.
      const std::string body = f.text.substr(18);
      if (body.starts_with("## Returning")) out.push_back("returning");
      else if (body.starts_with("Plan mode is still active")) out.push_back("short");
      else out.push_back(body.find("No plan written yet") != std::string::npos ? "full" : "full+plan");
    }
    lifecycle.on_turn_end(ctx, protocol::TurnId::new_v7(), protocol::StopReason());
    return out;
  }

  protocol::ToolCall write_call(ordered_json args) {
    return protocol::ToolCall{protocol::ToolCallId("c"), "write_file", support::JsonValue(std::move(args))};
  }

  // Members are initialised in declaration order before the constructor body runs, so install sees
  // a ready temporary directory and builder. The plan file path comes from ctx's session id.
  test_support::TempDir tmp_{"vesk-plan"};
  fs::path home = tmp_.path();
  PlanFlag flag = std::make_shared<std::atomic<bool>>(false);
  plugin_api::ExtensionRegistryBuilder builder;
  std::shared_ptr<PlanMode> mode;
  plugin_api::ExtensionRegistry registry;
  plugin_api::ExtensionContext ctx{protocol::SessionId::new_v7(), protocol::ThreadId::new_v7()};
};

using Turns = std::vector<std::vector<std::string>>;

TEST_F(PlanModeTest, InstallsInEveryRole) {
  EXPECT_EQ(registry.turn_lifecycle().size(), 1u);
  EXPECT_EQ(registry.context_contributors().size(), 1u);
  EXPECT_EQ(registry.tool_contributors().size(), 1u);
  EXPECT_EQ(registry.approval_reviewers().size(), 1u);
  EXPECT_EQ(registry.gates().size(), 1u);
  // Asking for the tools fixes the plan file, which is why the path can be checked on the next
  // line.
  auto tools = registry.tool_contributors()[0]->tools(ctx);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->id(), "enter_plan_mode");
  EXPECT_EQ(tools[1]->id(), "exit_plan_mode");
  EXPECT_EQ(mode->plan_file(), home / "plans" / ctx.session_id.to_string() / "plan.md");
}

TEST_F(PlanModeTest, ModelEntryAlternatesFullAndShortReminders) {
  EXPECT_EQ(turn(), std::vector<std::string>{});
  EXPECT_TRUE(mode->activate_from_tool());
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(mode->activate_from_tool());
  EXPECT_EQ((Turns{turn(), turn(), turn()}), (Turns{{"full"}, {"short"}, {"full"}}));
  // Activating through the tool does not create the plan file or its directory; only
  // EnterPlanMode::run does. So the test creates them itself.
  fs::create_directories(mode->plan_file()->parent_path());
  std::ofstream(*mode->plan_file()) << "step one";
  // This is the fourth reminder, an odd count, so it is short even though the plan now has
  // content.
  EXPECT_EQ(turn(), std::vector<std::string>{"short"});
  EXPECT_EQ(turn(), std::vector<std::string>{"full+plan"});
  EXPECT_TRUE(mode->deactivate_approved());
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(mode->deactivate_approved());
  // An approved exit leaves without a notice.
  EXPECT_EQ(turn(), std::vector<std::string>{});
}

TEST_F(PlanModeTest, ThePersonsFlagIsSettledAtTurnBoundaries) {
  flag->store(true);
  // The first entry through the flag has no earlier entry, so it gives the full reminder rather
  // than the returning one.
  EXPECT_EQ(turn(), std::vector<std::string>{"full"});
  flag->store(false);
  EXPECT_EQ((Turns{turn(), turn()}), (Turns{{"exit"}, {}}));
  flag->store(true);
  EXPECT_EQ((Turns{turn(), turn()}), (Turns{{"returning"}, {"short"}}));
  // Lowered during a turn and raised before the next: the notice is dropped.
  registry.turn_lifecycle()[0]->on_turn_start(ctx, protocol::TurnId::new_v7());
  flag->store(false);
  registry.turn_lifecycle()[0]->on_turn_end(ctx, protocol::TurnId::new_v7(), protocol::StopReason());
  flag->store(true);
  EXPECT_EQ(turn(), std::vector<std::string>{"returning"});
}

TEST_F(PlanModeTest, TheGateAndTheReviewerKeepWritesToThePlanFile) {
  const auto& gate_fn = registry.gates()[0];
  auto& reviewer = *registry.approval_reviewers()[0];
  auto ask = [&](const protocol::ToolCall& call) {
    return reviewer.review(ctx, plugin_api::ApprovalRequest{call, "modifies files", std::nullopt});
  };
  const auto elsewhere = write_call({{"path", (home / "src.cpp").string()}});
  // Before any session asked, and out of plan mode, nothing is stopped.
  EXPECT_FALSE(gate_fn(ctx, elsewhere));
  mode->activate_from_tool();
  EXPECT_FALSE(gate_fn(ctx, elsewhere));
  // This fixes the plan file, and from here on the gate refuses other paths.
  registry.tool_contributors()[0]->tools(ctx);
  const std::string plan = mode->plan_file()->string();

  const std::string refusal =
      "file edits are not allowed in plan mode - the only editable file is the plan file (" + plan + ").";
  EXPECT_EQ(gate_fn(ctx, elsewhere), refusal);
  EXPECT_FALSE(ask(elsewhere));
  const std::string dir = mode->plan_file()->parent_path().string();
  // The paths allowed are equal bytes, a doubled separator, a trailing separator and a "."
  // component. All of these agree component by component.
  for (const std::string& allowed : {plan, dir + "//plan.md", plan + "/", dir + "/./plan.md"}) {
    const auto call = write_call({{"path", allowed}});
    EXPECT_FALSE(gate_fn(ctx, call)) << allowed;
    ASSERT_TRUE(ask(call)) << allowed;
    EXPECT_TRUE(ask(call)->allows());
  }
  for (const ordered_json& refused :
       {ordered_json{{"path", dir + "/../" + mode->plan_file()->parent_path().filename().string() + "/plan.md"}},
        ordered_json{{"path", "plan.md"}}, ordered_json{{"content", "x"}}, ordered_json::array({plan})}) {
    EXPECT_EQ(gate_fn(ctx, write_call(refused)), refusal) << refused.dump();
  }
  // Other tools are left to the ordinary approval path.
  const protocol::ToolCall edit{protocol::ToolCallId("e"), "edit", support::JsonValue(ordered_json{{"path", plan}})};
  EXPECT_FALSE(gate_fn(ctx, edit));
  EXPECT_FALSE(ask(edit));
}

}  // namespace
}  // namespace vesk::plan
