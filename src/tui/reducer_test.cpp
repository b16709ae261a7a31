/*
 * Tests `App::apply`, the reducer that folds a stream of `Update` values into the interface's
 * state: transcript cells, run state and thinking flag, turn timing, token counters, the task
 * list, session resets, the rewind overlay and the provider switch. Each test builds a fresh
 * `ReducerRig`, whose fake clock makes every recorded time exact, applies updates in order and
 * then reads the public fields. `cell_summary` flattens the transcript into short tagged strings,
 * so an expected transcript reads as a plain list. The `ProviderSwitch` fixture points the app's
 * home at a temporary directory to check what ends up in config.toml.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tui/app.hpp"

namespace vesk::tui {
namespace {

using namespace std::chrono_literals;
using conversation::SessionMode;
using conversation::TaskView;
using U = Update;

// Members initialise in declaration order: `clock` must exist before `App::create` receives it,
// and `app` binds to `made.first`, so `made` must come before `app`. Keeping the whole pair alive
// keeps the app valid for the rig's lifetime.
struct ReducerRig {
  std::shared_ptr<support::FakeClock> clock = std::make_shared<support::FakeClock>();
  std::pair<App, support::Receiver<Update>> made = App::create(nullptr, "/nonexistent/work", clock);
  App& app = made.first;

  // Applies the updates strictly in the given order, moving each one in; later updates see the
  // state left by earlier ones.
  void feed(std::vector<Update> updates) {
    for (auto& update : updates) app.apply(std::move(update));
  }
};

// The arguments are parsed as ordered JSON, so a malformed string throws before the test starts.
// Callers that pass no arguments get an empty object.
protocol::ToolCall reducer_call(std::string id, std::string name, std::string_view arguments = "{}") {
  return {protocol::ToolCallId(std::move(id)), std::move(name), nlohmann::ordered_json::parse(arguments)};
}

// Every result built here succeeds with the single text block "out"; only its id varies, and the
// id decides which tool cell it finishes.
protocol::ToolResult reducer_result(std::string id) {
  return {protocol::ToolCallId(std::move(id)), protocol::ToolStatus::Ok, {protocol::ContentBlock::text("out")}, {}};
}

// Yields one string per cell, tagged by kind, for example "A:" for a reply or "T:" for a tool. A
// running tool cell gets a trailing "…" and a plan cell shows "P:id:plan". A cell of any other
// kind adds nothing.
std::vector<std::string> cell_summary(const App& app) {
  std::vector<std::string> out;
  for (const auto& cell : app.transcript.cells) {
    if (auto a = cell.get_if<Cell::Assistant>()) out.push_back("A:" + a->text);
    if (auto e = cell.get_if<Cell::Error>()) out.push_back("E:" + e->text);
    if (auto i = cell.get_if<Cell::Info>()) out.push_back("I:" + i->text);
    if (auto t = cell.get_if<Cell::Tool>()) out.push_back("T:" + t->id + (t->running() ? "…" : ""));
    if (auto p = cell.get_if<Cell::Plan>()) out.push_back("P:" + p->id + ":" + p->plan);
    if (auto u = cell.get_if<Cell::User>()) out.push_back("U:" + u->text);
  }
  return out;
}

// Table test: each case lists updates, the cells expected afterwards, the final run state and the
// thinking flag. Together the cases show that a thought alone sets `thinking` without adding a
// cell; a message chunk or tool call clears it; a tool call or turn start seals the open reply, so
// the next chunk opens a new one; and only a refusal stop reason adds an error cell.
TEST(Reducer, TurnStreamsIntoTheTranscriptAndStatus) {
  struct Case {
    std::string name;
    std::vector<Update> updates;
    std::vector<std::string> cells;
    RunState run_state;
    bool thinking;
  };
  // Wraps text as a message chunk, so the case table stays short.
  auto chunk = [](std::string text) { return Update{U::MessageChunk{std::move(text)}}; };
  const std::vector<Case> cases = {
      {"chunks join", {{U::TurnStarted{}}, chunk("Hel"), chunk("lo")}, {"A:Hello"}, RunState::running, false},
      {"thought then text", {{U::ThoughtChunk{"hmm"}}, chunk("a")}, {"A:a"}, RunState::running, false},
      {"thought shows nothing", {{U::ThoughtChunk{"hmm"}}}, {}, RunState::running, true},
      {"tool call ends thinking and seals",
       {chunk("a"), {U::ThoughtChunk{"x"}}, {U::ToolCallStarted{reducer_call("c1", "grep")}}, chunk("b")},
       {"A:a", "T:c1…", "A:b"},
       RunState::running,
       false},
      {"tool result keeps the turn running",
       {{U::ToolCallStarted{reducer_call("c1", "grep")}}, {U::ToolCallFinished{reducer_result("c1")}}},
       {"T:c1"},
       RunState::running,
       false},
      {"result for an unknown call",
       {{U::ToolCallFinished{reducer_result("zz")}}},
       {"E:result for unknown call zz"},
       RunState::idle,
       false},
      {"hosted tool", {{U::HostedToolCall{"web_search", "q"}}}, {"T:hosted:web_search"}, RunState::running, false},
      {"new turn opens a new reply",
       {chunk("one"), {U::TurnFinished{}}, {U::TurnStarted{}}, chunk("two")},
       {"A:one", "A:two"},
       RunState::running,
       false},
      {"turn start alone seals the open reply", {chunk("one"), {U::TurnStarted{}}, chunk("two")},
       {"A:one", "A:two"}, RunState::running, false},
      {"refusal",
       {chunk("a"), {U::TurnFinished{protocol::StopReason::refusal("not allowed")}}},
       {"A:a", "E:refused: not allowed"},
       RunState::idle,
       false},
      {"other stop reasons add nothing",
       {{U::ThoughtChunk{"x"}}, {U::TurnFinished{protocol::StopReason::MaxTokens}}},
       {},
       RunState::idle,
       false},
      {"failure ends the turn",
       {{U::ThoughtChunk{"x"}}, {U::Failed{"could not switch to provider p: no"}}},
       {"E:could not switch to provider p: no"},
       RunState::idle,
       false},
      {"progress after a failure is busy again",
       {chunk("a"), {U::Failed{"oops"}}, chunk("b")},
       {"A:a", "E:oops", "A:b"},
       RunState::running,
       false},
      {"usage leaves the run state", {{U::UsageReported{{1, 2, 0, 0}}}}, {}, RunState::idle, false},
  };
  // A fresh rig per case keeps the cells and run state of one case out of the next. The update
  // list is copied first because `feed` consumes its argument and the cases are const.
  for (const auto& c : cases) {
    ReducerRig rig;
    auto updates = c.updates;
    rig.feed(std::move(updates));
    // Streaming `c.name` labels any failure with the case that produced it.
    EXPECT_EQ(cell_summary(rig.app), c.cells) << c.name;
    EXPECT_EQ(rig.app.run_state, c.run_state) << c.name;
    EXPECT_EQ(rig.app.thinking, c.thinking) << c.name;
  }
}

// Tests turn timing: the clock starts on the first progress update and stops when the turn
// finishes.
TEST(Reducer, TurnClockStartsOnFirstProgressAndStopsAtTheEnd) {
  ReducerRig rig;
  auto& app = rig.app;
  // The first chunk records the start time and marks the app as used.
  app.apply({U::MessageChunk{"a"}});
  auto started = app.turn_started;
  ASSERT_TRUE(started);
  EXPECT_TRUE(app.used);
  rig.clock->advance(1s);
  // A later chunk, 1s on, must not restart the clock.
  app.apply({U::MessageChunk{"b"}});
  EXPECT_EQ(app.turn_started, started);
  rig.clock->advance(2s);
  app.apply({U::TurnFinished{}});
  EXPECT_EQ(app.turn_started, std::nullopt);
  // The turn lasted 1s plus 2s of fake time, so `last_turn` is 3s.
  EXPECT_EQ(app.last_turn, std::chrono::nanoseconds(3s));
  EXPECT_EQ(app.finished_at, rig.clock->wall_now());

  // An end without a running clock keeps the last turn's numbers.
  rig.clock->advance(5s);
  // Neither this second end nor the failure finds a running clock, so both keep 3s and the old
  // finish time, which is now 5s behind the clock.
  app.apply({U::TurnFinished{}});
  app.apply({U::Failed{"late"}});
  EXPECT_EQ(app.last_turn, std::chrono::nanoseconds(3s));
  EXPECT_EQ(app.finished_at, rig.clock->wall_now() - 5s);
}

// Tests that an ordinary permission request makes the turn wait with one pending approval, while
// an exit_plan_mode request opens a plan review instead.
TEST(Reducer, PermissionRequestsWaitAndPlansOpenAReview) {
  ReducerRig rig;
  auto& app = rig.app;
  app.apply({U::MessageChunk{"a"}});
  // The pending approval carries the request id, the tool name, the "command" taken from the
  // call's arguments, and the reason.
  app.apply({U::PermissionRequested{{"perm-1"}, reducer_call("c1", "bash", R"({"command":"rm -rf x"})"), "why"}});
  EXPECT_EQ(app.run_state, RunState::waiting);
  EXPECT_EQ(app.transcript.pending, (PendingApproval{"perm-1", "bash", "rm -rf x", "why"}));

  // A second request arrives while "perm-1" is still pending. Its reason "dropped" appears nowhere
  // in the expectations below.
  app.apply({U::PermissionRequested{{"perm-2"}, reducer_call("c2", "exit_plan_mode", R"({"plan":"1. do it"})"),
                                    "dropped"}});
  EXPECT_EQ(app.run_state, RunState::waiting);
  EXPECT_EQ(app.transcript.pending->id, "perm-1");  // a plan never becomes the pending request
  // The plan becomes a cell keyed by the request id, not by the tool call id "c2".
  EXPECT_EQ(cell_summary(app), (std::vector<std::string>{"A:a", "P:perm-2:1. do it"}));
  EXPECT_EQ(app.plan_review, "1. do it");
}

// Tests that requests belonging to a turn are cleared only when that turn ends, not when it fails.
TEST(Reducer, RequestsOfAnEndedTurnLeaveTheScreen) {
  ReducerRig rig;
  auto& app = rig.app;
  app.apply({U::PermissionRequested{{"perm-1"}, reducer_call("c1", "bash"), ""}});
  // The arguments here are a bare JSON string rather than an object, yet a plan review still
  // opens.
  app.apply({U::PermissionRequested{{"perm-2"}, reducer_call("c2", "exit_plan_mode", R"("plan")"), ""}});
  app.apply({U::Failed{"a refused request of the interface"}});  // the turn may still be waiting
  EXPECT_TRUE(app.transcript.pending.has_value());
  EXPECT_TRUE(app.plan_review.has_value());
  // A cancelled end of turn clears both the pending approval and the plan review.
  app.apply({U::TurnFinished{protocol::StopReason::Cancelled}});
  EXPECT_FALSE(app.transcript.pending.has_value());
  EXPECT_FALSE(app.plan_review.has_value());
}

// Tests token counters. The `usage` field sums the first four reported numbers, and its fifth
// field holds the latest first number: 100+120+0+50=270, 10+5+0+1=16, 80+0+0+7=87, 0+0+0+3=3, and
// 50 last. `cache_hint` takes the last nonzero cached count when a report caches nothing, and
// clears when a report caches again.
TEST(Reducer, TokenCounters) {
  ReducerRig rig;
  auto& app = rig.app;
  app.apply({U::UsageReported{{100, 10, 80, 0}}});
  // The first report caches 80 and no earlier count exists, so no hint is given.
  EXPECT_EQ(app.last_cached, 80u);
  EXPECT_EQ(app.cache_hint, std::nullopt);
  app.apply({U::UsageReported{{120, 5, 0, 0}}});
  EXPECT_EQ(app.usage, (TokenUsage{220, 15, 80, 0, 120}));
  EXPECT_EQ(app.cache_hint, 80u);
  // An all-zero report keeps both the hint and `last_cached` at 80; a zero cached count never
  // overwrites it.
  app.apply({U::UsageReported{{0, 0, 0, 0}}});
  EXPECT_EQ(app.usage, (TokenUsage{220, 15, 80, 0, 0}));
  EXPECT_EQ(app.cache_hint, 80u);
  EXPECT_EQ(app.last_cached, 80u);
  // A nonzero cached count of 7 clears the hint and replaces `last_cached`.
  app.apply({U::UsageReported{{50, 1, 7, 3}}});
  EXPECT_EQ(app.cache_hint, std::nullopt);
  EXPECT_EQ(app.last_cached, 7u);
  EXPECT_EQ(app.usage, (TokenUsage{270, 16, 87, 3, 50}));
}

// With nothing ever cached, a report that caches nothing leaves the hint unset.
TEST(Reducer, NoCacheHintBeforeAnythingWasCached) {
  ReducerRig rig;
  rig.app.apply({U::UsageReported{{10, 1, 0, 0}}});
  EXPECT_EQ(rig.app.cache_hint, std::nullopt);
}

// Tests that only tasks whose status is exactly "running" are kept, and that the time each task
// was first seen survives later updates.
TEST(Reducer, RunningTasksOnly) {
  ReducerRig rig;
  auto& app = rig.app;
  app.task_pane_open = true;
  app.task_selected = 1;
  // Only t1 is running. The pane was opened and the selection set by hand before this update.
  app.apply({U::TasksChanged{{{"t1", "command", "a", "running"}, {"t2", "command", "b", "exited"},
                              {"t3", "command", "c", "exited"}}}});
  ASSERT_EQ(app.tasks.size(), 1u);
  EXPECT_EQ(app.tasks[0].id, "t1");
  auto first = app.task_seen.at("t1");
  EXPECT_TRUE(app.task_pane_open);
  rig.clock->advance(4s);
  // t1 keeps its first time; t4 is new, so it is stamped 4s later.
  app.apply({U::TasksChanged{{{"t4", "command", "d", "running"}, {"t1", "command", "a", "running"}}}});
  EXPECT_EQ(app.task_seen.at("t1"), first);
  EXPECT_EQ(app.task_seen.at("t4"), first + 4s);
  // A status that differs only in case counts as not running. With no task left, the seen times
  // are cleared, the pane closes and the selection returns to 0.
  app.apply({U::TasksChanged{{{"t1", "command", "a", "Running"}}}});  // exactly "running"
  EXPECT_TRUE(app.tasks.empty());
  EXPECT_TRUE(app.task_seen.empty());
  EXPECT_FALSE(app.task_pane_open);
  EXPECT_EQ(app.task_selected, 0u);
}

// Tests `SessionReset`: transcript, approvals, timing, usage, subagents and view state go back to
// their defaults, while plan mode and the model name are kept.
TEST(Reducer, SessionResetForgetsTheSessionButNotTheSwitches) {
  ReducerRig rig;
  auto& app = rig.app;
  app.apply({U::SessionModeChanged{SessionMode::plan}});
  app.apply({U::MessageChunk{"a"}});
  app.apply({U::UsageReported{{5, 5, 5, 5}}});
  app.apply({U::PermissionRequested{{"perm-1"}, reducer_call("c", "bash"), ""}});
  // Adds one subagent so the reset has something to clear.
  app.apply({U::SubagentsChanged{{{"s1", "t", std::nullopt, 0, std::nullopt}}}});
  // These view fields are set by hand, so the reset is shown clearing them too.
  app.task_viewer = "t1";
  app.clickable.push_back({});
  app.scroll = 4;
  app.subagent_list = 0;
  app.model = "m";
  app.apply({U::SessionReset{}});
  EXPECT_TRUE(app.transcript.cells.empty());
  EXPECT_FALSE(app.transcript.sealed);
  EXPECT_FALSE(app.transcript.pending.has_value());  // replacing the session withdrew it
  EXPECT_TRUE(app.plan_mode);
  EXPECT_EQ(app.model, "m");
  EXPECT_EQ(app.run_state, RunState::idle);
  EXPECT_EQ(app.turn_started, std::nullopt);
  EXPECT_EQ(app.usage, TokenUsage{});
  EXPECT_EQ(app.last_cached, std::nullopt);
  EXPECT_FALSE(app.used);
  EXPECT_TRUE(app.subagents.empty());
  EXPECT_TRUE(app.subagent_seen.empty());
  EXPECT_EQ(app.task_viewer, std::nullopt);
  EXPECT_TRUE(app.clickable.empty());
  EXPECT_EQ(app.scroll, std::nullopt);
  EXPECT_EQ(app.subagent_list, std::nullopt);
  // After the reset the mode updates still apply: the default mode turns plan mode off.
  app.apply({U::SessionModeChanged{SessionMode::default_mode}});
  EXPECT_FALSE(app.plan_mode);
}

// Tests results for the rewind overlay. Each result is accepted only while the overlay is at the
// stage that asked for it, and otherwise dropped without a flash.
TEST(Reducer, RewindResults) {
  ReducerRig rig;
  auto& app = rig.app;
  // With no overlay open, both the points and the changed files are ignored.
  app.apply({U::RewindPoints{{{"p", 0, true}}}});  // no rewind open: dropped
  app.apply({U::ChangedFiles{{"a"}}});
  EXPECT_EQ(app.rewind.has_value(), false);
  EXPECT_EQ(app.flash.has_value(), false);

  app.rewind.emplace();
  // Once the overlay is open, the points fill its turn list, and selecting one moves it to the
  // Decide stage.
  app.apply({U::RewindPoints{{{"p", 4, true}}}});
  ASSERT_TRUE(app.rewind);
  EXPECT_EQ(app.rewind->turns.size(), 1u);
  ASSERT_TRUE(app.rewind->decide_selected());
  // The trailing number must match the selected point's 4; an answer for 3 leaves the files unset.
  app.apply({U::ChangedFiles{{"a", "b"}, 3}});  // another turn's answer
  EXPECT_EQ(std::get<rewind::Decide>(app.rewind->stage).files, std::nullopt);
  app.apply({U::ChangedFiles{{"a", "b"}, 4}});
  EXPECT_EQ(std::get<rewind::Decide>(app.rewind->stage).files, (std::vector<std::string>{"a", "b"}));
  app.run_state = RunState::running;
  // An error update adds an error cell but leaves the run state as it was.
  app.apply({U::Error{"the agent is no longer reachable: gone"}});
  EXPECT_EQ(app.run_state, RunState::running) << "a failed rewind call ends no turn";
  ASSERT_FALSE(app.transcript.cells.empty());
  EXPECT_EQ(app.transcript.cells.back(), Cell::error("the agent is no longer reachable: gone"));
  // The overlay has already left its list stage, so the turn list keeps its one entry.
  app.apply({U::RewindPoints{{{"p", 4, true}, {"q", 5, true}}}});  // the overlay moved on: dropped
  ASSERT_TRUE(app.rewind && std::holds_alternative<rewind::Decide>(app.rewind->stage));
  EXPECT_EQ(app.rewind->turns.size(), 1u);
  app.rewind.emplace();
  // An empty list of points closes the overlay and flashes a message instead.
  app.apply({U::RewindPoints{{}}});
  EXPECT_FALSE(app.rewind.has_value());
  ASSERT_TRUE(app.flash);
  EXPECT_EQ(app.flash->text, "nothing to go back to yet");

  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> flash;
  };
  // The flash counts the restored files in singular or plural, and nothing restored gives no flash
  // at all.
  for (const auto& c : std::vector<Case>{{{"a", "b"}, "put back 2 files"}, {{"a"}, "put back 1 file"}, {{}, {}}}) {
    ReducerRig fresh;
    fresh.app.apply({U::Rewound{{"prompt", c.files, 3}}});
    EXPECT_EQ(fresh.app.flash ? std::optional(fresh.app.flash->text) : std::nullopt, c.flash);
  }
}

// A model catalog that knows exactly one stored model, "z-1", and only for the route "zozi".
class StoredModels final : public ModelCatalog {
 public:
  std::vector<provider_api::ModelInfo> stored(const std::string& route) override {
    if (route != "zozi") return {};
    provider_api::ModelInfo info;
    info.id = "z-1";
    return {info};
  }
};

// Each test gets its own temporary directory and its own rig, whose catalog is `StoredModels`.
// `tmp_` is declared before `dir_` because `dir_` reads its path.
class ProviderSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.app.catalog = std::make_shared<StoredModels>();
  }
  // Points the app's home at a subdirectory of the temporary directory; the directory itself is
  // not created here.
  void use_home(const std::string& below) { rig_.app.home = *paths::AbsPath::from_bytes((dir_ / below).native()); }
  // Reads the whole config.toml under the given subdirectory as text.
  std::string config_text(const std::string& below) {
    std::ifstream in(dir_ / below / "config.toml");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  test_support::TempDir tmp_{"vesk-switch"};
  std::filesystem::path dir_ = tmp_.path();
  ReducerRig rig_;
};

// Tests that with no home set, the switch changes only memory: provider, session provider, model
// and the catalog's model list. The pending model is cleared, one info cell is added, and the
// temporary directory stays empty.
TEST_F(ProviderSwitch, WithoutHomeOnlyMemoryChanges) {
  auto& app = rig_.app;
  app.pending_model = "z-1";
  app.apply({U::ProviderChanged{"zozi", "z-1"}});
  EXPECT_EQ(app.provider, "zozi");
  EXPECT_EQ(app.session_provider, "zozi");
  EXPECT_EQ(app.model, "z-1");
  ASSERT_EQ(app.models.size(), 1u);
  EXPECT_EQ(app.pending_model, std::nullopt);
  EXPECT_EQ(cell_summary(app), std::vector<std::string>{"I:provider is now zozi, on z-1"});
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Tests that a missing config.toml is created with the provider, and that it gets a model line
// only when the pending model equals the model switched to.
TEST_F(ProviderSwitch, MissingFileIsWrittenWithTheModelOnlyWhenAskedFor) {
  struct Case {
    std::optional<std::string> pending;
    bool model_written;
  };
  int n = 0;
  // One rig serves every case, so each case gets a fresh home; otherwise a later case would find
  // the file written by the one before.
  for (const auto& c : std::vector<Case>{{"z-1", true}, {"other", false}, {std::nullopt, false}}) {
    auto below = "home" + std::to_string(n++);
    use_home(below);
    rig_.app.pending_model = c.pending;
    rig_.app.apply({U::ProviderChanged{"zozi", "z-1"}});
    auto text = config_text(below);
    EXPECT_NE(text.find("provider = \"zozi\""), std::string::npos) << text;
    EXPECT_EQ(text.find("model = \"z-1\"") != std::string::npos, c.model_written) << text;
  }
}

// Tests that an existing file keeps its other keys, that the provider is replaced, and that its
// model line is removed when the pending model differs from the new one.
TEST_F(ProviderSwitch, OtherKeysSurviveAndAStaleModelIsRemoved) {
  use_home("home");
  std::filesystem::create_directories(dir_ / "home");
  std::ofstream(dir_ / "home/config.toml") << "provider = \"codex\"\nmodel = \"old\"\napproval_policy = \"never\"\n";
  rig_.app.pending_model = "something-else";
  rig_.app.apply({U::ProviderChanged{"zozi", "z-1"}});
  auto text = config_text("home");
  EXPECT_NE(text.find("provider = \"zozi\""), std::string::npos) << text;
  EXPECT_NE(text.find("approval_policy = \"never\""), std::string::npos) << text;
  EXPECT_EQ(text.find("model ="), std::string::npos) << text;
}

// Tests that an unparsable config.toml is left byte for byte, that one warning is logged, and that
// the switch in memory and its info cell still happen.
TEST_F(ProviderSwitch, UnreadableConfigurationIsLeftAloneAndLogged) {
  support::logging::LogCapture logs("warn");
  use_home("home");
  std::filesystem::create_directories(dir_ / "home");
  const std::string broken = "provider = [unclosed\n";
  std::ofstream(dir_ / "home/config.toml") << broken;
  rig_.app.apply({U::ProviderChanged{"zozi", "z-1"}});
  EXPECT_EQ(config_text("home"), broken);
  EXPECT_EQ(logs.matching("could not persist the switch to config.toml").size(), 1u);
  EXPECT_EQ(cell_summary(rig_.app), std::vector<std::string>{"I:provider is now zozi, on z-1"});
  EXPECT_EQ(rig_.app.provider, "zozi");
}

}  // namespace
}  // namespace vesk::tui
