/*
 * Exercises the four task tools that TaskTools builds over TaskSource objects: list_tasks,
 * task_output, wait_tasks and kill_task. HandSource is an in-memory source whose task states and
 * pending output a test sets directly. ToolRig wires a commands source and an agents source into
 * TaskTools, and adds helpers that call a tool by id and return either its text blocks or its JSON
 * value. The tests cover tool order and capabilities, argument errors, schemas, listing, killing,
 * reading, waiting, cancellation and the call limit, with a last run over real background shell
 * commands. Blocking calls are woken by a jthread that changes a task after a short sleep.
 */
#include "tasks/task_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tasks/commands.hpp"

namespace vesk::tasks {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A source whose tasks a test sets by hand.
class HandSource final : public TaskSource {
 public:
  // The prefix decides which ids this source owns, and the kind is reported in every snapshot.
  // kind_ is a view, so the argument must outlive the source; the rig passes string literals.
  HandSource(std::string prefix, std::string_view kind) : prefix_(std::move(prefix)), kind_(kind) {}

  // Appends output and dropped bytes to whatever is still pending rather than replacing it, so two
  // sets before a read deliver both. An id goes into order_ only on its first set, which keeps
  // snapshots() in first-set order instead of the map's sorted order.
  void set(const std::string& id, TaskState state, std::string output = {}, std::uint64_t dropped = 0) {
    std::lock_guard lock(mutex_);
    auto& t = tasks_[id];
    t.state = state;
    t.output += output;
    t.dropped += dropped;
    if (std::find(order_.begin(), order_.end(), id) == order_.end()) order_.push_back(id);
  }
  bool owns(std::string_view id) const override { return id.starts_with(prefix_); }
  // Each id in order_ was also inserted into tasks_ by set(), so the optional from snapshot() is
  // always engaged here; the lock is taken per id inside snapshot().
  std::vector<TaskSnapshot> snapshots() const override {
    std::vector<TaskSnapshot> out;
    for (const auto& id : order_) out.push_back(*snapshot(id));
    return out;
  }
  std::optional<TaskSnapshot> snapshot(std::string_view id) const override {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(std::string(id));
    if (it == tasks_.end()) return std::nullopt;
    // The title "job <id>" is what the listing text shows after the dash.
    return TaskSnapshot{it->first, kind_, "job " + it->first, it->second.state};
  }
  std::optional<TakenOutput> take_output(std::string_view id) override {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(std::string(id));
    if (it == tasks_.end()) return std::nullopt;
    // Hands out the pending output and dropped count and resets both, so a second read of the same
    // task sees nothing new until set() adds more.
    return TakenOutput{std::exchange(it->second.output, {}), std::exchange(it->second.dropped, 0)};
  }
  bool kill(std::string_view id) override {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(std::string(id));
    if (it == tasks_.end()) return false;
    // Only a running task becomes killed; a finished one keeps its state, yet the call still
    // reports success, as the listing test checks with command_1 staying exited(2).
    if (it->second.state.is_running()) it->second.state = TaskState::killed();
    return true;
  }

 private:
  struct Task {
    TaskState state;
    std::string output;
    std::uint64_t dropped = 0;
  };
  std::string prefix_;
  std::string_view kind_;
  // Mutable so the const snapshot methods can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Task> tasks_;
  std::vector<std::string> order_;
};

// Holds one tool set per test over two sources: ids starting with "command" belong to commands,
// ids starting with "agent_" to agents.
struct ToolRig {
  std::shared_ptr<HandSource> commands = std::make_shared<HandSource>("command", "command");
  std::shared_ptr<HandSource> agents = std::make_shared<HandSource>("agent_", "subagent");
  std::vector<std::shared_ptr<tool::ToolDyn>> tools =
      TaskTools({commands, agents}).tools(plugin_api::ExtensionContext(protocol::SessionId::new_v7(),
                                                                      protocol::ThreadId::new_v7()));

  // Returns null for an unknown id; call() dereferences the result, so tests must pass one of the
  // four ids.
  std::shared_ptr<tool::ToolDyn> named(std::string_view id) const {
    for (const auto& t : tools) {
      if (t->id() == id) return t;
    }
    return nullptr;
  }
  std::expected<tool::TypedToolOutput, tool::ToolError> call(std::string_view id, ordered_json args,
                                                              support::CancelToken cancel = {},
                                                              std::optional<std::uint64_t> limit = std::nullopt) const {
    // Each call gets the fixed call id "c", working directory /tmp, an optional per-call limit in
    // milliseconds and the given cancel token.
    tool::ToolCallContext ctx{limit, protocol::ToolCallId("c"), paths::AbsPath::from_bytes("/tmp").value(), cancel};
    return named(id)->call(ctx, support::JsonValue(std::move(args)));
  }
  // Every text block, joined by "|".
  std::string text(std::string_view id, ordered_json args) const {
    auto out = call(id, std::move(args));
    if (!out) return "error: " + out.error().message();
    std::string joined;
    for (const auto& block : out->content) {
      if (!joined.empty()) joined += "|";
      // Every block is assumed to be Text; the pointer from get_if is used without a check.
      joined += block.get_if<protocol::ContentBlock::Text>()->text;
    }
    return joined;
  }
  // Assumes the call succeeds and carries a JSON value.
  ordered_json value(std::string_view id, ordered_json args) const { return *call(id, std::move(args))->value; }
};

// Tool order is fixed and an empty source list offers no tools. kill_task is an Execute tool,
// wait_tasks has a 600000 ms timeout, list_tasks has none, and every tool is read-only with
// approval left to policy.
TEST(TaskTools, OfferedInOrderAndOnlyWithSources) {
  ToolRig rig;
  std::vector<std::string> ids;
  for (const auto& t : rig.tools) ids.push_back(t->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"list_tasks", "task_output", "wait_tasks", "kill_task"}));
  EXPECT_TRUE(TaskTools({}).tools(plugin_api::ExtensionContext(protocol::SessionId::new_v7(),
                                                               protocol::ThreadId::new_v7()))
                  .empty());
  EXPECT_EQ(rig.named("kill_task")->capabilities().kind, tool::ToolKind::Execute);
  EXPECT_EQ(rig.named("wait_tasks")->capabilities().timeout_ms, 600000u);
  EXPECT_EQ(rig.named("list_tasks")->capabilities().timeout_ms, std::nullopt);
  for (const auto& t : rig.tools) {
    EXPECT_TRUE(t->capabilities().read_only);
    // A bare number is passed as the arguments, and approval still comes out ByPolicy.
    EXPECT_EQ(t->call_approval(paths::AbsPath::from_bytes("/tmp").value(), support::JsonValue(ordered_json(1))),
              tool::ApprovalRequirement::ByPolicy);
  }
}

// Each tool accepts an object or a positional array. Unknown fields are ignored, and each
// rejection is an InvalidArguments error that names the tool.
TEST(TaskTools, Arguments) {
  ToolRig rig;
  rig.commands->set("command_1", TaskState::exited(0));
  struct Case {
    std::string_view tool;
    ordered_json args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"list_tasks", ordered_json::object(), ""},
      {"list_tasks", ordered_json::array(), ""},
      {"list_tasks", nullptr, "invalid type: null, expected struct ListTasksArgs"},
      {"list_tasks", ordered_json::array({1}), "invalid length 1"},
      {"kill_task", {{"task_id", "command_1"}, {"extra", 1}}, ""},
      {"kill_task", ordered_json::array({"command_1"}), ""},
      {"kill_task", ordered_json::array(), "invalid length 0, expected struct KillTaskArgs with 1 element"},
      {"task_output", ordered_json::array({"command_1"}), ""},
      {"task_output", ordered_json::object(), "missing field `task_id`"},
      {"task_output", {{"task_id", "command_1"}, {"timeout_ms", -1}}, "expected u64"},
      {"wait_tasks", {{"task_ids", ordered_json::array()}, {"timeout_ms", nullptr}}, ""},
      {"wait_tasks", {{"task_ids", {"command_1"}}, {"mode", "all"}}, ""},
      {"wait_tasks", {{"task_ids", {"command_1"}}, {"mode", "ALL"}}, "unknown variant `ALL`, expected `any` or `all`"},
      {"wait_tasks", {{"mode", "any"}}, "missing field `task_ids`"},
  };
  // The streamed failure message is built only when the expectation fails, so out.error() is
  // reached only when out holds an error.
  for (const auto& c : cases) {
    auto out = rig.call(c.tool, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(out.has_value()) << c.tool << " " << c.args.dump() << ": " << out.error().message();
    } else {
      // ASSERT ends the test at the first case that was wrongly accepted, before the error is
      // inspected.
      ASSERT_FALSE(out.has_value()) << c.tool << " " << c.args.dump();
      const auto* invalid = out.error().get_if<tool::ToolError::InvalidArguments>();
      ASSERT_NE(invalid, nullptr) << c.tool;
      EXPECT_EQ(invalid->tool, c.tool);
      // The expected text only has to appear inside the message, not match it whole.
      EXPECT_NE(invalid->message.find(c.error), std::string::npos) << invalid->message;
    }
  }
}

// The two small schemas are compared byte for byte in draft-07 form. wait_tasks is checked field
// by field: task_ids is required, mode refers to the WaitMode definition, and timeout_ms is a
// nullable integer defaulting to null.
TEST(TaskTools, Schemas) {
  ToolRig rig;
  EXPECT_EQ((*rig.named("list_tasks")->input_schema()).dump(),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"ListTasksArgs","type":"object"})");
  EXPECT_EQ((*rig.named("kill_task")->input_schema()).dump(),
            R"({"$schema":"http://json-schema.org/draft-07/schema#","title":"KillTaskArgs","type":"object",)"
            R"("required":["task_id"],"properties":{"task_id":{"type":"string"}}})");
  const ordered_json wait = *rig.named("wait_tasks")->input_schema();
  EXPECT_EQ(wait["required"], ordered_json::array({"task_ids"}));
  EXPECT_EQ(wait["properties"]["mode"].dump(), R"({"$ref":"#/definitions/WaitMode"})");
  EXPECT_EQ(wait["properties"]["timeout_ms"]["default"], nullptr);
  EXPECT_EQ(wait["properties"]["timeout_ms"]["type"], ordered_json::array({"integer", "null"}));
  EXPECT_EQ(wait["definitions"]["WaitMode"].dump(),
            R"({"oneOf":[{"description":"Return as soon as any one of them finishes.","type":"string","enum":["any"]},)"
            R"({"description":"Return only once every one of them has.","type":"string","enum":["all"]}]})");
  const ordered_json output = *rig.named("task_output")->input_schema();
  EXPECT_EQ(output["properties"]["task_id"]["description"], "The task to read, as returned when it was started.");
}

// agent_1 is set first but listed last, because sources are listed in the order they were given to
// TaskTools.
TEST(TaskTools, ListingAndKilling) {
  ToolRig rig;
  EXPECT_EQ(rig.text("list_tasks", ordered_json::object()), "no tasks are running");
  EXPECT_EQ(rig.value("list_tasks", ordered_json::object()).dump(), R"({"tasks":[]})");
  rig.agents->set("agent_1", TaskState::running());
  rig.commands->set("command_1", TaskState::exited(2), "one\ntwo\n", 5);
  rig.commands->set("command_2", TaskState::running());
  EXPECT_EQ(rig.text("list_tasks", ordered_json::object()),
            "command_1 [command] exited(2) — job command_1\ncommand_2 [command] running — job command_2\n"
            "agent_1 [subagent] running — job agent_1");
  // Kill reports the task's pending output after the "killed" line; the dropped count of 5 does
  // not appear in the text.
  EXPECT_EQ(rig.text("kill_task", {{"task_id", "command_1"}}), "killed command_1\none\ntwo\n");
  // The first kill already took the output, so the second kill of command_1 reports an empty
  // string.
  EXPECT_EQ(rig.value("kill_task", {{"task_id", "command_1"}}).dump(), R"({"task_id":"command_1","output":""})");
  EXPECT_EQ(rig.text("kill_task", {{"task_id", "command_2"}}), "killed command_2");
  // command_1 had already exited, so kill left its state as it was.
  EXPECT_EQ(rig.commands->snapshot("command_1")->state, TaskState::exited(2));
  // command_9 matches the commands prefix but is unknown; loop_1 and x match no source; all three
  // give the same error.
  for (std::string id : {"command_9", "loop_1", "x"}) {
    EXPECT_EQ(rig.text("kill_task", {{"task_id", id}}),
              "error: no_such_task: no task named `" + id + "` — `list_tasks` has the ids");
  }
}

TEST(TaskTools, ReadingOutput) {
  ToolRig rig;
  rig.commands->set("command_1", TaskState::exited(0), "ok");
  EXPECT_EQ(rig.value("task_output", {{"task_id", "command_1"}}).dump(),
            R"({"task_id":"command_1","status":"exited","output":"ok","dropped_bytes":0})");
  // The value call above took "ok", so this read finds nothing new and still reports the status.
  EXPECT_EQ(rig.text("task_output", {{"task_id", "command_1"}}), "(no new output)\n[exited]");
  rig.commands->set("command_1", TaskState::exited(0), "ok", 10);
  // With timeout 0 on a finished task, the pending "ok" comes back at once, with the 10 dropped
  // bytes shown as a header line.
  EXPECT_EQ(rig.text("task_output", {{"task_id", "command_1"}, {"timeout_ms", 0}}),
            "[10 earlier bytes dropped — this is the tail]\nok\n[exited]");
  EXPECT_EQ(rig.text("task_output", {{"task_id", "command_7"}}),
            "error: no_such_task: no task named `command_7` — `list_tasks` has the ids");

  rig.commands->set("command_2", TaskState::running(), "partial\n");
  // Without timeout_ms, a running task's pending output is returned immediately with a "[running]"
  // line.
  EXPECT_EQ(rig.text("task_output", {{"task_id", "command_2"}}), "partial\n[running]");
  // After about 150 ms the task exits with more output. The 60000 ms read must wake then, and it
  // returns only "last\n", since "partial\n" was already taken.
  std::jthread finisher([&] {
    std::this_thread::sleep_for(milliseconds(150));
    rig.commands->set("command_2", TaskState::exited(2), "last\n");
  });
  EXPECT_EQ(rig.text("task_output", {{"task_id", "command_2"}, {"timeout_ms", 60000}}), "last\n[exited(2)]");
}

TEST(TaskTools, Waiting) {
  ToolRig rig;
  rig.commands->set("command_1", TaskState::exited(0), "a\n");
  rig.commands->set("command_2", TaskState::killed(), "b\n");
  rig.commands->set("command_3", TaskState::running(), "c\n");
  EXPECT_EQ(rig.text("wait_tasks", {{"task_ids", ordered_json::array()}}), "nothing to wait for");
  EXPECT_EQ(rig.value("wait_tasks", {{"task_ids", ordered_json::array()}}).dump(),
            R"({"finished":[],"still_running":[],"timed_out":false})");

  // In the default any mode, finished tasks come back at once in request order. The repeated
  // command_1 appears twice, the second time with empty output because the first entry took it.
  // command_3 is still running, and command_8 appears in neither list.
  auto any = rig.value("wait_tasks", {{"task_ids", {"command_1", "command_3", "command_2", "command_1", "command_8"}}});
  EXPECT_EQ(any.dump(),
            R"({"finished":[{"task_id":"command_1","status":"exited","output":"a\n","dropped_bytes":0},)"
            R"({"task_id":"command_2","status":"killed","output":"b\n","dropped_bytes":0},)"
            R"({"task_id":"command_1","status":"exited","output":"","dropped_bytes":0}],)"
            R"("still_running":["command_3"],"timed_out":false})");

  rig.commands->set("command_1", TaskState::exited(0), "again\n");
  // In all mode with timeout 0, the call returns at once. The finished section and the
  // still-running line are separate text blocks, joined here by "|". agent_1 is unknown to the
  // agents source and does not appear.
  EXPECT_EQ(rig.text("wait_tasks", {{"task_ids", {"command_1", "command_3", "agent_1"}}, {"mode", "all"}, {"timeout_ms", 0}}),
            "--- command_1 ---\nagain\n[exited]|still running: command_3");

  // An unknown id fails before anything is read.
  rig.commands->set("command_1", TaskState::exited(0), "kept\n");
  // loop_1 matches no source, so the call fails; "kept\n" stays pending and is read by the
  // all-mode wait below.
  EXPECT_EQ(rig.text("wait_tasks", {{"task_ids", {"command_1", "loop_1"}}}),
            "error: no_such_task: no task named `loop_1` — `list_tasks` has the ids");

  // All: returns once the last one ends.
  std::jthread finisher([&] {
    std::this_thread::sleep_for(milliseconds(150));
    rig.commands->set("command_3", TaskState::exited(1));
  });
  // In all mode with no timeout, the call blocks until the finisher ends command_3, then lists
  // both finished tasks in request order.
  auto all = rig.value("wait_tasks", {{"task_ids", {"command_1", "command_3"}}, {"mode", "all"}});
  EXPECT_EQ(all["timed_out"], false);
  EXPECT_EQ(all["finished"].size(), 2u);
  EXPECT_EQ(all["finished"][0]["output"], "kept\n");
  EXPECT_EQ(all["finished"][1]["status"], "exited(1)");
}

// The token is cancelled about 150 ms in, while wait_tasks is blocked on the running command_2.
// task_output then starts with a token that is already cancelled; both calls must fail with
// Cancelled.
TEST(TaskTools, ACancelledWaitConsumesNothing) {
  ToolRig rig;
  rig.commands->set("command_1", TaskState::exited(0), "done\n");
  rig.commands->set("command_2", TaskState::running(), "half\n");
  support::CancelSource cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(150));
    cancel.cancel();
  });
  for (std::string_view tool : {"wait_tasks", "task_output"}) {
    ordered_json args = tool == "wait_tasks" ? ordered_json{{"task_ids", {"command_1", "command_2"}}, {"mode", "all"}}
                                             : ordered_json{{"task_id", "command_2"}, {"timeout_ms", 60000}};
    auto out = rig.call(tool, args, cancel.token());
    ASSERT_FALSE(out) << tool;
    EXPECT_TRUE(out.error().is<tool::ToolError::Cancelled>()) << tool;
  }
  // Reading the source directly shows that neither cancelled call took any output.
  EXPECT_EQ(rig.commands->take_output("command_1")->text, "done\n");
  EXPECT_EQ(rig.commands->take_output("command_2")->text, "half\n");
}

TEST(TaskTools, TheCallLimitCapsTheWait) {
  ToolRig rig;
  rig.commands->set("command_1", TaskState::running());
  const auto start = steady_clock::now();
  // The 200 ms call limit caps the 900000 ms requested timeout, so the wait ends with timed_out
  // true.
  auto out = rig.call("wait_tasks", {{"task_ids", {"command_1"}}, {"timeout_ms", 900000}}, {}, 200);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out->value)["timed_out"], true);
  // The 20-second bound leaves room for slow machines while still ruling out the requested 15
  // minutes.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
}

// Runs real shell commands through BackgroundTasks with full sandbox access. The tools are picked
// by position, relying on the order checked in the first test: 1 is task_output, 2 is wait_tasks,
// 3 is kill_task.
TEST(TaskTools, OverRealBackgroundCommands) {
  sandbox::SandboxPolicy policy;
  policy.mode = sandbox::SandboxMode::danger_full_access;
  auto commands = std::make_shared<BackgroundTasks>(config_types::BackgroundLimits{},
                                                    *sandbox::SandboxSwitch::create(policy, std::nullopt));
  auto tools = TaskTools({commands}).tools(plugin_api::ExtensionContext(protocol::SessionId::new_v7(),
                                                                       protocol::ThreadId::new_v7()));
  auto quick = commands->spawn("echo hi; exit 4", "/tmp");
  auto slow = commands->spawn("echo started; sleep 300", "/tmp");
  ASSERT_TRUE(quick && slow);
  tool::ToolCallContext ctx{std::nullopt, protocol::ToolCallId("c"), paths::AbsPath::from_bytes("/tmp").value(), {}};
  // In the default any mode, this returns once the quick command exits with status 4, leaving the
  // slow one running.
  auto waited = tools[2]->call(ctx, support::JsonValue(ordered_json{{"task_ids", {*quick, *slow}}}));
  ASSERT_TRUE(waited);
  EXPECT_EQ((*waited->value)["finished"][0]["output"], "hi\n");
  EXPECT_EQ((*waited->value)["finished"][0]["status"], "exited(4)");
  EXPECT_EQ((*waited->value)["still_running"], ordered_json::array({*slow}));
  // The reader thread may not have taken "started" from the pipe yet.
  const auto seen_by = steady_clock::now() + std::chrono::seconds(30);
  // Polls for up to 30 seconds, every 5 ms, until the slow task's tail is non-empty, so the kill
  // below has "started" to report.
  while (steady_clock::now() < seen_by && commands->preview(*slow)->tail.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto killed = tools[3]->call(ctx, support::JsonValue(ordered_json{{"task_id", *slow}}));
  ASSERT_TRUE(killed);
  EXPECT_EQ((*killed->value)["output"], "started\n");
  auto read = tools[1]->call(ctx, support::JsonValue(ordered_json{{"task_id", *slow}, {"timeout_ms", 60000}}));
  ASSERT_TRUE(read);
  // After the kill, reading with a timeout reports the task as killed.
  EXPECT_EQ((*read->value)["status"], "killed");
}

}  // namespace
}  // namespace vesk::tasks
