/*
 * Tests the subagent host by driving its spawn_agent and collect_agent tools, its direct calls and
 * its report contributor against a fake model provider. ChildProvider answers each child by its
 * first message and can hold a reply at a Gate, before it starts or midway through it. A held
 * child stays running while a test cancels, kills, times out or counts threads. HostRig builds a
 * temporary home, installs the host with the given limits and sends child sessions to the fake,
 * which writes real rollouts. Status is checked through eventually, since a report is handed over
 * before progress records the status. Routing sends requests that offer spawn_agent to a scripted
 * parent provider, so a whole parent session can be run.
 */
#include "subagent/host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/approval.hpp"
#include "core/rollout.hpp"
#include "core/store.hpp"
#include "core/test_fakes.hpp"
#include "support/cancel_wait.hpp"
#include "tasks/task_tools.hpp"
#include "subagent/run.hpp"
#include "subagent/tools.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/thread_count.hpp"

namespace vesk::subagent {
namespace {

using core::testing::Rig;
using nlohmann::ordered_json;
using provider_api::StreamChunk;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test_support::eventually;
using test_support::thread_count;

// A gate a child's reply waits at until the test opens it (or the child's
// turn is cancelled, unless the gate is deaf to cancels).
class Gate {
 public:
  // A gate deaf to cancels waits with an empty token, so only open() releases it; a test uses this
  // to keep a child held after its turn is cancelled.
  explicit Gate(bool hears_cancel = true) : hears_cancel_(hears_cancel) {}
  void open() {
    {
      // The flag is set under the lock before notifying, so a waiter checking the predicate cannot
      // miss it; notify_all wakes every child sharing one task's gate.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // False when cancelled first.
  bool pass(const support::CancelToken& cancel) {
    (void)support::wait_until(mutex_, cv_, steady_clock::time_point::max(),
                              hears_cancel_ ? cancel : support::CancelToken(), [&] { return open_; });
    // The wait's own result is ignored and open_ is read again under the lock, so a gate opened
    // just as the cancel lands still passes.
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  const bool hears_cancel_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Never set back to false, so once opened the gate lets every later reply through.
  bool open_ = false;
};

// Answers children by their task (the first user message): a reply of
// "did <task>" after the task's gate, if it has one, with 100 input and 20
// output tokens. A task "throw" makes the provider throw.
class ChildProvider final : public provider_api::ModelProvider {
 public:
  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(provider_api::ModelRequest request,
                                                                                  support::CancelToken cancel) override {
    // The task key is the first message's text, matched exactly against both gate maps and the
    // literal "throw".
    const std::string task = request.messages.list().front().text();
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded and running raised before any gate, so request_count shows a child
      // has reached the provider even while it is held; max_running keeps the peak.
      requests.push_back(request);
      ++running;
      max_running = std::max(max_running.load(), running.load());
      if (auto it = gates.find(task); it != gates.end()) gate = it->second;
    }
    // Leave lowers running on every way out, including the throw and the cancelled return, so the
    // count never drifts upward.
    struct Leave {
      std::atomic<int>& running;
      ~Leave() { --running; }
    } leave{running};
    // Throwing instead of returning an error shows how the host handles a run that dies.
    if (task == "throw") throw std::runtime_error("boom");
    // A gate that sees the cancel first ends the request with a cancelled error before any chunk,
    // so no usage is sent.
    if (gate && !gate->pass(cancel)) return std::unexpected(provider_api::ProviderError::cancelled());
    // Usage comes first; 100 input plus 20 output is the 120 tokens the reports show. The text
    // arrives as "did " and then the task.
    auto items = std::make_unique<Items>(std::vector<provider_api::StreamItem>{
        StreamChunk{StreamChunk::Usage{protocol::Usage{100, 20, 7, 3}}}, StreamChunk{StreamChunk::TextDelta{"did "}},
        StreamChunk{StreamChunk::TextDelta{task}}, StreamChunk{StreamChunk::Done{protocol::StopReason::EndTurn}}});
    {
      std::lock_guard lock(mutex_);
      // The midway gate is looked up under the lock and handed to the stream, so next() can stop
      // between "did " and the task.
      if (auto it = midway_gates.find(task); it != midway_gates.end()) items->midway = it->second;
    }
    // The stream keeps the turn's token, so its midway gate hears the same cancel.
    items->cancel = std::move(cancel);
    return items;
  }
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models(
      support::CancelToken) override {
    return std::vector<provider_api::ModelInfo>{};
  }
  // A gate is made on the first ask for a task and shared by every child with that task, so one
  // open() releases them all; hears_cancel only counts on that first ask.
  std::shared_ptr<Gate> gate(const std::string& task, bool hears_cancel = true) {
    std::lock_guard lock(mutex_);
    auto& g = gates[task];
    if (!g) g = std::make_shared<Gate>(hears_cancel);
    return g;
  }
  // The reply to `task` stops after "did " until this gate opens.
  std::shared_ptr<Gate> midway_gate(const std::string& task) {
    std::lock_guard lock(mutex_);
    auto& g = midway_gates[task];
    if (!g) g = std::make_shared<Gate>();
    return g;
  }
  // Locked, since child threads push requests while the test reads.
  std::size_t request_count() {
    std::lock_guard lock(mutex_);
    return requests.size();
  }

  // Written under mutex_; tests read it directly only after the runs they wait for have recorded a
  // status.
  std::vector<provider_api::ModelRequest> requests;
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};

 private:
  struct Items : provider_api::ChunkStream {
    explicit Items(std::vector<provider_api::StreamItem> items) : items(std::move(items)) {}
    std::optional<provider_api::StreamItem> next() override {
      if (at >= items.size()) return std::nullopt;
      // Before the third item, the task's text, the stream waits at the midway gate if it has one.
      if (at == 2 && midway && !midway->pass(cancel)) {
        // Jumping to the end makes every later next() return nullopt after the single cancelled
        // error.
        at = items.size();
        return std::unexpected(provider_api::ProviderError::cancelled());
      }
      return items[at++];
    }
    std::vector<provider_api::StreamItem> items;
    std::size_t at = 0;
    std::shared_ptr<Gate> midway;
    support::CancelToken cancel;
  };
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Gate>> gates;
  std::map<std::string, std::shared_ptr<Gate>> midway_gates;
  provider_api::ProviderInfo info_{"fake", "Fake", "", {}, {}, {}, provider_api::WireFormat::ChatCompletions};
};

class HostRig {
 public:
  // The limits' first field is how many children run at once, as the one-at-a-time test shows; the
  // second is the per-child budget in milliseconds, as the 300ms budget message shows.
  explicit HostRig(config_types::SubagentLimits limits = {3, 600000, 600000}) {
    // A fresh directory per rig, named with a new session id, keeps the sessions and rollouts of
    // separate rigs apart.
    dir = std::filesystem::temp_directory_path() / ("vesk-subagent-" + protocol::SessionId::new_v7().to_string());
    std::filesystem::create_directories(dir);
    rig.config.home = *paths::AbsPath::from_bytes(dir.string());
    rig.config.workspace = rig.config.home;
    // The rig's own provider is cleared; child requests reach ChildProvider through the builder
    // instead.
    rig.provider = nullptr;
    // install registers the host in the rig's extensions; the builder is filled in with the child
    // provider and real rollouts before attach receives it.
    host = install(rig.extensions, limits);
    builder = rig.builder();
    builder.provider = children;
    builder.transcript = nullptr;  // real rollouts
    host->attach(builder);
  }
  ~HostRig() {
    // The host is shut down before the directory it writes into is removed.
    host->shutdown();
    std::filesystem::remove_all(dir);
  }

  // The tools as the session `parent` sees them.
  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext& ctx) {
    // A new SubagentTools over the shared host on each call; for a child's context the list is
    // empty.
    return SubagentTools(host).tools(ctx);
  }
  std::expected<tool::TypedToolOutput, tool::ToolError> call(std::string_view name, ordered_json args,
                                                              support::CancelToken cancel = {}) {
    // Finds the tool by id among the parent's tools and calls it with call id "c" in the
    // workspace; an unknown name gives a custom "missing" error.
    for (const auto& t : tools(parent)) {
      if (t->id() != name) continue;
      tool::ToolCallContext call{std::nullopt, protocol::ToolCallId("c"), rig.config.workspace, std::move(cancel)};
      return t->call(call, support::JsonValue(std::move(args)));
    }
    return std::unexpected(tool::ToolError::custom("missing", std::string(name)));
  }
  std::string spawn(const std::string& task) {
    auto out = call("spawn_agent", {{"task", task}});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    // A started spawn carries its id under Started.agent_id; on failure the EXPECT above has
    // already failed the test and an empty id is returned.
    return out ? (*out->value)["Started"]["agent_id"].get<std::string>() : "";
  }
  std::optional<AgentStatus> status_of(const std::string& id) {
    // No entry means the run has not yet recorded a status in the progress.
    for (const auto& p : host->progress()) {
      if (p.agent_id == id) return p.status;
    }
    return std::nullopt;
  }

  std::filesystem::path dir;
  Rig rig;
  std::shared_ptr<ChildProvider> children = std::make_shared<ChildProvider>();
  std::shared_ptr<SubagentHost> host;
  core::SessionBuilder builder;
  // The parent has no turn id until a test sets one; tests that check the parent's recorded events
  // or its transcript set it first.
  plugin_api::ExtensionContext parent{protocol::SessionId::new_v7(), protocol::ThreadId::new_v7()};
};

// Takes the first content block as text, as every tool reply checked here is.
std::string render(const tool::TypedToolOutput& out) {
  return out.content.front().get_if<protocol::ContentBlock::Text>()->text;
}

TEST(SubagentHost, AWaitingSpawnReturnsTheChildsReport) {
  HostRig h;
  h.parent.turn_id = protocol::TurnId::new_v7();
  // The task is trimmed to "count files"; the title's whitespace is collapsed and cut to six
  // words, giving "a long title of more than".
  auto out = h.call("spawn_agent", {{"task", "  count files \n"}, {"title", "a\tlong   title of more\nthan six words"}, {"wait", true}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(render(*out), "agent_1 [completed] (120 tokens)\ndid count files");
  EXPECT_EQ((*out->value).dump(),
            R"({"Finished":{"agent_id":"agent_1","status":"completed","summary":"did count files","tokens":120}})");
  // The report is handed over before the progress records the status, so
  // that whoever sees the status can collect: the status follows shortly.
  ASSERT_TRUE(eventually([&] { return h.status_of("agent_1").has_value(); }));
  // The progress shows 100 tokens, the input count, where the report shows 120.
  EXPECT_EQ(h.host->progress(), (std::vector<AgentProgress>{
                                    {"agent_1", "count files", "a long title of more than", 100, AgentStatus::Completed}}));

  // The child was offered no subagent tools, and its transcript names its parent.
  ASSERT_EQ(h.children->requests.size(), 1u);
  for (const auto& spec : h.children->requests[0].tools) {
    EXPECT_NE(spec.name, "spawn_agent");
    EXPECT_NE(spec.name, "collect_agent");
  }
  // The child's recorded events start with its session start, which names the parent.
  auto events = h.host->transcript("agent_1");
  ASSERT_TRUE(events) << events.error();
  const auto* start = std::get_if<protocol::events::SessionStart>(&events->front());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->parent, h.parent.session_id);

  // The parent's pending events: the start, then the end.
  auto recorded = h.parent.drain_events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(std::get<protocol::events::SubagentStart>(recorded[0]).title, "a long title of more than");
  EXPECT_EQ(std::get<protocol::events::SubagentEnd>(recorded[1]).summary, "did count files");

  // Delivered once: collecting it again is an error.
  auto again = h.call("collect_agent", {{"agent_id", "agent_1"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no_such_subagent: no subagent named `agent_1`");
  // With the report taken, kill finds no run either.
  EXPECT_FALSE(h.host->kill("agent_1"));
}

// Starting a subagent asks as a command does, but says what it does.
TEST(SubagentHost, StartingOneIsAskedForInItsOwnWords) {
  HostRig h;
  bool seen = false;
  for (const auto& t : h.tools(h.parent)) {
    if (t->id() != "spawn_agent") continue;
    seen = true;
    EXPECT_EQ(core::approval_reason(config_types::ApprovalPolicy::on_request, t->capabilities()), "starts a subagent");
    // Its kind is one that takes a snapshot before the call.
    EXPECT_TRUE(tool::snapshots_before(t->capabilities().kind));
  }
  EXPECT_TRUE(seen);
}

TEST(SubagentHost, RefusalsBeforeAnythingStarts) {
  // A host never attached to a builder: its tool list is empty and a direct spawn is refused.
  SubagentHost bare({3, 600000, 600000});
  plugin_api::ExtensionContext ctx{protocol::SessionId::new_v7(), protocol::ThreadId::new_v7()};
  // The no-op deleter lets the stack host sit in a shared_ptr without being freed.
  EXPECT_TRUE(SubagentTools(std::shared_ptr<SubagentHost>(&bare, [](auto*) {})).tools(ctx).empty());
  EXPECT_EQ(bare.spawn_titled(ctx.session_id, "x", std::nullopt, {}).error().message(),
            "subagents are not configured for this session");
  HostRig h;
  // A task of only whitespace trims to empty and is refused.
  EXPECT_EQ(h.call("spawn_agent", {{"task", " \n\t"}}).error().message(),
            "empty_task: a subagent needs a task; it shares no history to infer one from");
  // Collecting with nothing outstanding succeeds with empty lists and no timeout.
  auto nothing = h.call("collect_agent", ordered_json::object());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(render(*nothing), "No subagents were outstanding.");
  EXPECT_EQ((*nothing->value).dump(), R"({"agents":[],"pending":[],"timed_out":false})");
  EXPECT_TRUE(h.host->progress().empty());
}

TEST(SubagentHost, CollectingReturnsTheFirstToFinishAndKeepsTheRest) {
  HostRig h;
  // Gates on two and three hold them, so only agent_1 can finish.
  auto second = h.children->gate("two");
  auto third = h.children->gate("three");
  EXPECT_EQ(h.spawn("one"), "agent_1");
  EXPECT_EQ(h.spawn("two"), "agent_2");
  EXPECT_EQ(h.spawn("three"), "agent_3");
  // The reply holds agent_1's report and lists the held runs as pending; timed_out stays false
  // because a report came.
  auto out = h.call("collect_agent", {{"timeout_ms", 1}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out->value)["agents"].size(), 1u);
  EXPECT_EQ((*out->value)["pending"], ordered_json::array({"agent_2", "agent_3"}));
  EXPECT_EQ((*out->value)["timed_out"], false);
  EXPECT_TRUE(render(*out).starts_with("agent_1 [completed] (120 tokens)\ndid one\n\nStill running: agent_2, agent_3."));
  EXPECT_EQ(h.host->outstanding(), (std::vector<std::string>{"agent_2", "agent_3"}));
  // The rest stay collectable, also by the report contributor.
  second->open();
  third->open();
  ASSERT_TRUE(eventually([&] { return h.status_of("agent_3").has_value() && h.status_of("agent_2").has_value(); }));
  // CompletedReports hands each unread report to the parent's next step as a context fragment
  // keyed subagent-result/<id>.
  CompletedReports reports(h.host);
  h.parent.turn_id = protocol::TurnId::new_v7();
  auto fragments = reports.contribute_step_context(h.parent);
  ASSERT_EQ(fragments.size(), 2u);
  EXPECT_EQ(fragments[0], (plugin_api::ContextFragment{"subagent-result/agent_2",
                                                       "Subagent agent_2 [completed] (120 tokens)\ndid two", 100}));
  // Contributing records two events for the parent.
  EXPECT_EQ(h.parent.drain_events().size(), 2u);
  // A second step gets nothing: each report is delivered once.
  EXPECT_TRUE(reports.contribute_step_context(h.parent).empty());
}

TEST(SubagentHost, ChildrenGetNoReportsOfOthers) {
  HostRig h;
  h.spawn("one");
  ASSERT_TRUE(eventually([&] { return h.status_of("agent_1").has_value(); }));
  const auto child = *h.children->requests.at(0).session_id;
  CompletedReports reports(h.host);
  // A child's context gets neither reports nor subagent tools, while the parent's still gets
  // agent_1's report.
  EXPECT_TRUE(reports.contribute_step_context(plugin_api::ExtensionContext(child, protocol::ThreadId::new_v7())).empty());
  EXPECT_TRUE(h.tools(plugin_api::ExtensionContext(child, protocol::ThreadId::new_v7())).empty());
  EXPECT_EQ(reports.contribute_step_context(h.parent).size(), 1u);
}

TEST(SubagentHost, ALimitOfOneRunsThemOneAtATime) {
  HostRig h({1, 600000, 600000});
  auto first = h.children->gate("one");
  auto second = h.children->gate("two");
  h.spawn("one");
  h.spawn("two");
  ASSERT_TRUE(eventually([&] { return h.children->request_count() >= 1; }));
  // A pause long enough for the second child to reach the provider, had a permit been free.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(h.children->request_count(), 1u);  // the other waits for the permit
  first->open();
  second->open();
  ASSERT_TRUE(eventually([&] { return h.status_of("agent_1").has_value() && h.status_of("agent_2").has_value(); }));
  EXPECT_EQ(h.children->request_count(), 2u);
  // The peak of children in the provider at once stayed at one.
  EXPECT_EQ(h.children->max_running.load(), 1);
}

TEST(SubagentHost, ABudgetThatPassesStopsTheChild) {
  // A 300ms budget against a gate that is never opened.
  HostRig h({3, 300, 600000});
  h.children->gate("slow");
  h.spawn("slow");
  auto out = h.call("collect_agent", {{"agent_id", "agent_1"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out->value)["agents"][0]["summary"], "the subagent ran past its 300ms budget and was stopped");
  EXPECT_EQ((*out->value)["agents"][0]["status"], "timed_out");
  // The stopped child reported no usage, so its progress shows 0 tokens.
  EXPECT_EQ(h.host->progress().at(0).tokens, 0u);
  // The report comes as the budget passes; the child's thread ends just after.
  EXPECT_TRUE(eventually([&] { return h.host->snapshot("agent_1")->state.label() == "exited"; }));
}

// A run is its own thread and the pump of its child's updates. A stop, the
// parent's cancel and the budget reach the child through callbacks (the
// budget through the process's one timer), so no run starts a thread of its
// own to watch for them.
TEST(SubagentHost, ARunWatchesItsChildWithoutAThreadOfItsOwn) {
  // A limit of four lets all four held children run at once.
  HostRig h({4, 600000, 600000});
  auto gate = h.children->gate("wait");
  h.spawn("wait");
  ASSERT_TRUE(eventually([&] { return h.children->request_count() >= 1; }));
  // The baseline is taken with one run already going, so only the next three are counted.
  const std::size_t with_one = thread_count();
  for (int i = 0; i < 3; ++i) h.spawn("wait");
  ASSERT_TRUE(eventually([&] { return h.children->request_count() >= 4; }));
  // Three more runs add exactly six threads, two for each.
  EXPECT_EQ(thread_count() - with_one, 3u * 2u);
  gate->open();
}

TEST(SubagentHost, ACancelBeforeStartEndsTheRunUnopened) {
  HostRig h({1, 600000, 600000});
  auto first = h.children->gate("one");
  h.spawn("one");
  // The only permit must be taken by the first run before the second asks.
  ASSERT_TRUE(eventually([&] { return h.children->request_count() >= 1; }));
  support::CancelSource turn;
  // The second run is spawned with a token the test cancels while the run waits for the only
  // permit.
  auto id = h.host->spawn_titled(h.parent.session_id, "two", std::nullopt, turn.token());
  ASSERT_TRUE(id);
  turn.cancel();
  ASSERT_TRUE(eventually([&] { return h.status_of(*id).has_value(); }));
  auto report = h.host->collect(*id, {});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, AgentStatus::Cancelled);
  EXPECT_EQ(report->summary, "the parent turn was cancelled before this subagent started");
  // It never started, so there is no child session and no transcript.
  EXPECT_EQ(h.host->transcript(*id).error(), "no recorded transcript for subagent `agent_2`");
  // Opening the first gate lets the first run finish before the rig shuts down.
  first->open();
}

// The child has begun its reply when the spawning turn is cancelled: the
// cancel ends the child's turn, and the run reports that, not the words it
// had said so far.
TEST(SubagentHost, ACancelDuringTheChildsTurnReportsCancelled) {
  HostRig h;
  // The midway gate holds the reply after "did ", so the child has begun when the cancel comes.
  auto midway = h.children->midway_gate("half");
  support::CancelSource turn;
  auto id = h.host->spawn_titled(h.parent.session_id, "half", std::nullopt, turn.token());
  ASSERT_TRUE(id);
  ASSERT_TRUE(eventually([&] { return h.children->request_count() >= 1; }));
  turn.cancel();
  auto report = h.host->collect(*id, {});
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->status, AgentStatus::Cancelled);
  EXPECT_EQ(report->summary, "the parent turn was cancelled while this subagent ran");
  // The usage chunk came before the gate, yet the cancelled report counts none of it.
  EXPECT_EQ(report->usage, protocol::Usage{});
  // The transcript so far is still kept with the report.
  EXPECT_FALSE(report->transcript.empty());
  ASSERT_TRUE(eventually([&] { return h.status_of(*id).has_value(); }));
  EXPECT_EQ(h.status_of(*id), AgentStatus::Cancelled);
  EXPECT_EQ(h.host->progress().at(0).tokens, 0u);
  midway->open();
}

// The wait is cancelled while the child is sure to be running: the child's
// gate does not hear the cancel, so its run cannot end first and answer the
// wait. The cancelled wait lets go of the run, and a later collect takes it.
TEST(SubagentHost, ACancelledWaitGivesTheSlotBack) {
  HostRig h;
  auto gate = h.children->gate("slow", /*hears_cancel=*/false);
  support::CancelSource cancel;
  std::optional<std::expected<tool::TypedToolOutput, tool::ToolError>> out;
  // The waiting spawn runs on its own thread, so the test can cancel it from here.
  std::jthread waiter([&] { out = h.call("spawn_agent", {{"task", "slow"}, {"wait", true}}, cancel.token()); });
  ASSERT_TRUE(eventually([&] { return h.children->request_count() >= 1; }));
  // The token reaches both the wait and the child's turn; with the gate deaf, only the wait can
  // answer.
  cancel.cancel();
  waiter.join();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out) << (**out).value->dump();
  EXPECT_EQ(out->error().message(), "cancelled: subagent wait cancelled");
  // Opening the gate lets the child on to its next step, where it sees the cancel.
  gate->open();
  auto later = h.call("collect_agent", {{"agent_id", "agent_1"}});
  ASSERT_TRUE(later) << later.error().message();
  // The parent's cancel reached the child's turn too: it ends at its reply's
  // next step once the gate lets it on.
  const auto& report = (*later->value)["agents"][0];
  EXPECT_EQ(report["agent_id"], "agent_1") << report.dump();
  EXPECT_EQ(report["status"], "cancelled") << report.dump();
  EXPECT_EQ(report["summary"], "the parent turn was cancelled while this subagent ran");
}

TEST(SubagentHost, KillingARunReportsCancelledAndKeepsFinishedOnes) {
  HostRig h;
  // slow is held while quick finishes first.
  h.children->gate("slow");
  h.spawn("slow");
  h.spawn("quick");
  ASSERT_TRUE(eventually([&] { return h.status_of("agent_2").has_value(); }));
  EXPECT_TRUE(h.host->kill("agent_2"));
  // Killing a finished run returns true but leaves its Completed status in place.
  EXPECT_EQ(h.status_of("agent_2"), AgentStatus::Completed);
  // Both children must have reached the provider before slow is killed.
  ASSERT_TRUE(eventually([&] { return h.children->request_count() == 2; }));
  EXPECT_TRUE(h.host->kill("agent_1"));
  // The kill marks the snapshot "killed" at once, before the run reports.
  EXPECT_EQ(h.host->snapshot("agent_1")->state.label(), "killed");
  auto out = h.call("collect_agent", {{"agent_id", "agent_1"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out->value)["agents"][0]["status"], "cancelled");
  // Once collected, the run cannot be killed again; an unknown id gives false too.
  EXPECT_FALSE(h.host->kill("agent_1"));
  EXPECT_FALSE(h.host->kill("agent_9"));
  // The killed run's output points to collect_agent for its report.
  EXPECT_EQ(h.host->take_output("agent_1")->text, "subagent agent_1 cancelled — `collect_agent` has its report");
}

TEST(SubagentHost, ALostRunFailsTheCollectButKeepsTheOtherReports) {
  HostRig h;
  h.spawn("one");
  h.spawn("throw");
  ASSERT_TRUE(eventually([&] { return h.status_of("agent_1").has_value(); }));
  // The lost run never reaches its progress update, so its own end is what is
  // awaited: a collect before it would find only the finished one. Waiting
  // for it alone fails the same way and keeps it.
  auto alone = h.host->collect_within({"agent_2"}, std::chrono::seconds(60), {});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "the subagent task panicked: boom");
  auto both = h.call("collect_agent", {{"timeout_ms", 1}});
  ASSERT_FALSE(both);
  // Through the tool, the same failure is prefixed with subagent_lost.
  EXPECT_EQ(both.error().message(), "subagent_lost: the subagent task panicked: boom");
  // The finished report was not dropped with the failure.
  EXPECT_EQ(h.host->outstanding(), (std::vector<std::string>{"agent_1", "agent_2"}));
  auto one = h.call("collect_agent", {{"agent_id", "agent_1"}});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ((*one->value)["agents"][0]["summary"], "did one");
}

TEST(SubagentHost, IdsOrderAndRestore) {
  SubagentHost host({3, 600000, 600000});
  // Restored ids include malformed ones; each is kept as given.
  host.restore("agent_7", "t", std::nullopt, AgentStatus::Completed, std::nullopt);
  host.restore("agent_3", "t", std::nullopt, std::nullopt, std::nullopt);
  for (const char* id : {"agent_x", "agent_", "agent_-1"}) host.restore(id, "t", std::nullopt, std::nullopt, std::nullopt);
  host.restore("agent_+9", "t", "title", std::nullopt, std::filesystem::path("/nonexistent/rollout.jsonl"));
  auto updates = host.subscribe();
  // The first update lists all six restored runs.
  EXPECT_EQ(updates.try_recv()->size(), 6u);
  EXPECT_EQ(host.snapshot("agent_7")->state.label(), "exited");
  // A run restored with no status reads as still working.
  EXPECT_EQ(host.take_output("agent_3")->text, "subagent agent_3 is still working");
  EXPECT_FALSE(host.kill("agent_7"));
  // A restored finished run has no report left to collect.
  EXPECT_EQ(host.collect("agent_7", {}).error().message(), "no subagent named `agent_7`");
  // reset forgets the restored runs, and subscribers get an empty list.
  host.reset();
  EXPECT_TRUE(updates.try_recv()->empty());
  // A transcript path that does not exist gives no transcript.
  EXPECT_FALSE(host.transcript("agent_+9").has_value());
}

TEST(SubagentHost, NewIdsAreNumberedPastRestoredOnes) {
  struct Case {
    std::vector<std::string> restored;
    std::string next;
  };
  // Only ids of the form agent_<number> move the counter past them: agent_7 and agent_3 give
  // agent_8, and agent_+9 counts as 9 and gives agent_10. Other shapes, and a number at the top of
  // 64 bits, leave the next id at agent_1.
  const std::vector<Case> cases = {
      {{}, "agent_1"},
      {{"agent_7", "agent_3"}, "agent_8"},
      {{"agent_+9"}, "agent_10"},
      {{"agent_x", "agent_", "agent_-1", "agent_2x", "agent_4_20", "task_30"}, "agent_1"},
      {{"agent_18446744073709551615"}, "agent_1"},
  };
  for (const auto& c : cases) {
    HostRig h;
    for (const auto& id : c.restored) h.host->restore(id, "t", std::nullopt, AgentStatus::Completed, std::nullopt);
    EXPECT_EQ(h.spawn("one"), c.next) << ::testing::PrintToString(c.restored);
  }
}

TEST(SubagentHost, AReportNobodyTookIsKeptInTheParentTranscript) {
  HostRig h;
  // A real parent session is built from a copy of the rig's builder with an empty extension
  // registry, so it has a rollout on disk but no subagent extension of its own.
  auto parent = h.builder;
  parent.extensions.reset();
  parent.extensions = plugin_api::ExtensionRegistryBuilder().build();
  auto session = std::move(parent).build();
  ASSERT_TRUE(session);
  const auto id = (*session)->id();
  h.parent = plugin_api::ExtensionContext(id, protocol::ThreadId::new_v7());
  h.parent.turn_id = protocol::TurnId::new_v7();
  h.spawn("unread");
  ASSERT_TRUE(eventually([&] { return h.status_of("agent_1").has_value(); }));
  // reset, with the report still unread, writes its SubagentEnd into the parent's rollout.
  h.host->reset();
  EXPECT_TRUE(h.host->outstanding().empty());
  std::ifstream in(*(*session)->rollout_path());
  std::string line, last;
  while (std::getline(in, line)) last = line;
  auto envelope = protocol::read_line(last);
  ASSERT_TRUE(envelope);
  const auto* end = std::get_if<protocol::events::SubagentEnd>(&envelope->event);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->summary, "did unread");
  // The kept end names the turn that spawned the run.
  EXPECT_EQ(end->turn, *h.parent.turn_id);
}

// The parent's transcript is gone (its session was never stored here): the
// report cannot be kept, and the reset says so instead of dropping it.
TEST(SubagentHost, AReportThatCannotBeKeptIsAnError) {
  HostRig h;
  h.parent.turn_id = protocol::TurnId::new_v7();
  h.spawn("unread");
  ASSERT_TRUE(eventually([&] { return h.status_of("agent_1").has_value(); }));
  auto reset = h.host->reset();
  ASSERT_FALSE(reset);
  // The parent's session directory under home and workspace, plus the rollout file name.
  const auto missing = std::filesystem::path(core::session_dir(h.rig.config.home, h.rig.config.workspace,
                                                               h.parent.session_id).str()) / core::kRolloutFileName;
  EXPECT_EQ(reset.error().message(),
            "an unread subagent report was not kept: agent_1: " + missing.string() + ": No such file or directory");
  // The run is forgotten all the same.
  EXPECT_TRUE(h.host->outstanding().empty());
  EXPECT_TRUE(h.host->progress().empty());
}

// Parent requests (those offering spawn_agent) go to the scripted provider,
// children's to the ChildProvider.
class Routing final : public provider_api::ModelProvider {
 public:
  Routing(std::shared_ptr<core::testing::ScriptedProvider> parent, std::shared_ptr<ChildProvider> child)
      : parent_(std::move(parent)), child_(std::move(child)) {}
  const provider_api::ProviderInfo& info() const override { return parent_->info(); }
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(provider_api::ModelRequest request,
                                                                                  support::CancelToken cancel) override {
    // A request belongs to the parent when it offers spawn_agent; children are never offered it.
    const bool parent = std::any_of(request.tools.begin(), request.tools.end(),
                                    [](const auto& spec) { return spec.name == "spawn_agent"; });
    return parent ? parent_->stream(std::move(request), cancel) : child_->stream(std::move(request), cancel);
  }
  std::expected<std::vector<provider_api::ModelInfo>, provider_api::ProviderError> list_models(
      support::CancelToken cancel) override {
    return parent_->list_models(cancel);
  }

 private:
  std::shared_ptr<core::testing::ScriptedProvider> parent_;
  std::shared_ptr<ChildProvider> child_;
};

TEST(SubagentHost, AReportNobodyWaitedForReachesTheNextModelCallOnce) {
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-parent-" + protocol::SessionId::new_v7().to_string());
  std::filesystem::create_directories(dir);
  Rig rig;
  rig.config.home = *paths::AbsPath::from_bytes(dir.string());
  rig.config.workspace = rig.config.home;
  rig.config.approval_policy = config_types::ApprovalPolicy::never;  // nobody to ask here
  auto scripted = std::make_shared<core::testing::ScriptedProvider>();
  auto children = std::make_shared<ChildProvider>();
  // The task tools get the host, so wait_tasks can wait on agent_1.
  auto host = install(rig.extensions, {3, 600000, 600000});
  tasks::install(rig.extensions, {host});
  auto builder = rig.builder();
  builder.provider = std::make_shared<Routing>(scripted, children);
  builder.transcript = nullptr;
  host->attach(builder);
  // Four parent replies: spawn, a wait on agent_1, a text that ends the first turn, and a text for
  // the second turn.
  scripted->scripts.push_back(core::testing::tool_reply({{"spawn_agent", R"({"task":"later"})"}}));
  scripted->scripts.push_back(core::testing::tool_reply({{"wait_tasks", R"({"task_ids":["agent_1"],"mode":"all"})"}}));
  scripted->scripts.push_back(core::testing::text_reply("thanks"));
  scripted->scripts.push_back(core::testing::text_reply("again"));
  {
    auto session = std::move(builder).build();
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->run_turn(core::testing::user("delegate")));
    ASSERT_TRUE((*session)->run_turn(core::testing::user("more")));

    ASSERT_EQ(scripted->requests.size(), 4u);
    const std::string report = "Subagent agent_1 [completed] (120 tokens)\ndid later";
    auto count = [&](const provider_api::ModelRequest& request) {
      return std::count_if(request.messages.list().begin(), request.messages.list().end(),
                           [&](const protocol::Message& m) { return m.text() == report; });
    };
    // The first model call after the child ended carries it: usually the one
    // after `wait_tasks`, but a quick child can end before the call that
    // follows `spawn_agent` is built.
    EXPECT_EQ(count(scripted->requests[1]) + count(scripted->requests[2]), 1);
    EXPECT_EQ(count(scripted->requests[3]), 1);  // once, and kept in the history

    auto events = core::read_log_from(*(*session)->rollout_path(), 0);
    ASSERT_TRUE(events);
    std::vector<std::string> kinds;
    for (const auto& e : *events) kinds.emplace_back(protocol::kind_word(e.event));
    // The rollout holds one start, one end and one context message for the delivered report.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "subagent_start"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "subagent_end"), 1);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "context_message"), 1);
  }
  // The host is shut down after the session's scope closes and before the directory is removed.
  host->shutdown();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesk::subagent
