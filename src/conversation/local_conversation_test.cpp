// The in-process conversation over a session of scripted fakes: the session
// task, the publisher and the handle run on their own threads, as they do for
// the front ends.
#include "conversation/local_conversation.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <future>

#include <gtest/gtest.h>

#include "core/test_fakes.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/thread_count.hpp"

namespace vesk::conversation {
namespace {

using namespace core::testing;
using namespace std::chrono_literals;
using protocol::StopReason;

// Reads the update stream, keeping what it saw.
struct Stream {
  // Stream keeps a reference to the receiver, so the Opened that owns `updates` must outlive it.
  explicit Stream(support::Receiver<Update>& from) : updates(from) {}
  support::Receiver<Update>& updates;
  std::vector<Update> seen;

  // The next update of kind T, after whatever comes before it.
  template <class T>
  T next() {
    for (;;) {
      // Each wait is capped at 60 seconds from the current read, so a missing update fails the
      // test instead of hanging it.
      auto got = updates.recv_until(std::chrono::steady_clock::now() + 60s, {});
      // An empty result means the wait timed out or the stream closed; either way a default T is
      // returned so the caller's expectation fails cleanly.
      if (!got) {
        ADD_FAILURE() << "no update of the kind waited for";
        return T{};
      }
      // Every update read here is recorded in `seen` and consumed, including the skipped ones. A
      // later next<U>() cannot find an update that an earlier call passed over.
      seen.push_back(*got);
      if (auto* wanted = std::get_if<T>(&got->value)) return *wanted;
    }
  }
  // The kinds (variant indices) of every update that is there now.
  std::vector<std::size_t> drain_kinds() {
    // Uses try_recv only, so it reports what is already queued and never waits for more.
    std::vector<std::size_t> kinds;
    while (auto got = updates.try_recv()) kinds.push_back(got->value.index());
    return kinds;
  }
};

// A latch a tool body can wait on.
struct Gate {
  std::promise<void> open_promise;
  // Shared so the tool body can wait on it; open() may be called only once, because a second
  // set_value on the promise throws.
  std::shared_future<void> opened = open_promise.get_future().share();
  void open() { open_promise.set_value(); }
};

// A tool "slow" that returns once the gate opens; nothing asks before it runs.
void add_gated_tool(Rig& rig, Gate& gate) {
  auto slow = add_tool(rig, "slow", tool::ToolKind::Read);
  // The gate is captured by reference, so it must stay alive for as long as the tool might run.
  slow->body = [&gate](const tool::ToolCallContext&) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    gate.opened.wait();
    return tool::TypedToolOutput{"slow", tool::text_content("done"), {}};
  };
  // This changes the rig's config, so it only has an effect when called before open() builds the
  // session through rig.builder().
  rig.config.approval_policy = ApprovalPolicy::never;
}

struct LocalConversationTest : ::testing::Test {
  Rig rig;
  // open() moves this table into the conversation, so each test can call open() only once.
  ApprovalsPair table = approvals();

  Opened open(std::shared_ptr<RouteRecipes> recipes = nullptr) {
    // The table asks the person only when it is one of the session's reviewers.
    install(rig.extensions, table.approvals);
    auto opened = local_with(rig.builder(), std::move(table), std::nullopt, std::nullopt, std::move(recipes));
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
  }
};

TEST_F(LocalConversationTest, PromptsQueueInOrderAndAFailedTurnKeepsItsResultToItself) {
  // Scripts are used in order, one per provider request: the first turn fails and the next two
  // answer with text.
  rig.provider->scripts.push_back(fails(provider_api::ProviderError::invalid_request("bad request")));
  rig.provider->scripts.push_back(text_reply("second"));
  rig.provider->scripts.push_back(text_reply("third"));
  auto opened = open();
  auto first = opened.conversation->prompt("one");
  auto second = opened.conversation->prompt("two");
  auto third = opened.conversation->prompt("three");

  // Waiting on the first reply before the others checks that its error stays with that turn. The
  // later replies still resolve to success.
  auto failed = first.wait();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ConversationError::Kind::Failed);
  EXPECT_EQ(second.wait(), std::monostate{});
  EXPECT_EQ(third.wait(), std::monostate{});

  // The stream is only read after every turn has finished, so all updates are already buffered.
  // next<T>() skips the TurnStarted and other kinds that come between.
  Stream stream{opened.updates};
  EXPECT_EQ(stream.next<Update::Failed>().message, failed.error().message());
  EXPECT_EQ(stream.next<Update::MessageChunk>().text, "second");
  EXPECT_EQ(stream.next<Update::TurnFinished>().stop_reason, StopReason::EndTurn);
  EXPECT_EQ(stream.next<Update::MessageChunk>().text, "third");
  // Three requests show that the failed turn still asked the model. The order of the last messages
  // shows that queued prompts run in the order they were sent.
  ASSERT_EQ(rig.provider->requests.size(), 3u);
  EXPECT_EQ(rig.provider->requests[1].messages.back().text(), "two");
  EXPECT_EQ(rig.provider->requests[2].messages.back().text(), "three");
  // The failed turn's records end like any other turn's: nothing is lost.
  auto kinds = rig.transcript->kinds();
  // Each of the three prompts opens a turn record; only the failed one adds an error record.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn_start"), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "error"), 1);
}

using test_support::eventually;
using test_support::thread_count;

// Front ends keep conversations open for as long as they run (an editor may
// hold thousands): one that waits for its next prompt must not hold threads.
TEST_F(LocalConversationTest, AnIdleConversationHoldsNoThreadAndItsEndIsStillSeen) {
  rig.provider->scripts.push_back(text_reply("done"));
  // A baseline taken before open(), so threads started for the turn can be told apart from those
  // that already existed.
  const std::size_t before = thread_count();
  auto opened = open();
  EXPECT_EQ(opened.conversation->prompt("one").wait(), std::monostate{});
  Stream stream{opened.updates};
  EXPECT_EQ(stream.next<Update::TurnFinished>().stop_reason, StopReason::EndTurn);

  auto settled = [&] {
    // Threads may exit a little after the turn's end is reported, so the count is polled until it
    // drops back instead of being read once.
    eventually([&] { return thread_count() <= before; });
    return thread_count();
  };
  EXPECT_LE(settled(), before);
  // Still open although it holds no thread: idling must not end the conversation.
  EXPECT_FALSE(opened.lifetime->ended());

  // The last handle going still ends both workers, and the stream with them.
  opened.conversation.reset();
  EXPECT_TRUE(opened.lifetime->wait_for(60s));
  auto last = opened.updates.recv_until(std::chrono::steady_clock::now() + 60s, {});
  while (last) last = opened.updates.recv_until(std::chrono::steady_clock::now() + 60s, {});
  // The error must be `closed`, not a timeout, which proves the stream really ended.
  EXPECT_EQ(last.error(), support::RecvError::closed);
  EXPECT_LE(settled(), before);
}

TEST_F(LocalConversationTest, CancelDeclinesAWaitingPermissionAndALateAnswerIsIgnored) {
  auto bash = add_tool(rig, "bash", tool::ToolKind::Execute);
  // An Execute-kind tool under the default policy asks for permission, so the turn stops at the
  // request.
  rig.provider->scripts.push_back(tool_reply({{"bash", R"({"command":"rm -rf build"})"}}));
  rig.provider->scripts.push_back(text_reply("next turn"));
  auto opened = open();
  Stream stream{opened.updates};

  auto reply = opened.conversation->prompt("clean up");
  auto asked = stream.next<Update::PermissionRequested>();
  // perm-1 is the first id this fresh table hands out.
  EXPECT_EQ(asked.id.value, "perm-1");
  EXPECT_EQ(asked.call.name, "bash");
  opened.conversation->cancel();
  EXPECT_EQ(stream.next<Update::TurnFinished>().stop_reason, StopReason::Cancelled);
  // A cancelled turn still resolves its reply successfully; cancelling is not reported as an
  // error.
  EXPECT_EQ(reply.wait(), std::monostate{});
  auto finished = rig.transcript->of<protocol::events::ToolCallEnd>();
  ASSERT_EQ(finished.size(), 1u);
  // The pending call is recorded as Denied, so the transcript closes it like any other tool call.
  EXPECT_EQ(finished[0].result.status, protocol::ToolStatus::Denied);

  opened.conversation->respond_to_permission(asked.id, PermissionAnswer::AllowOnce, std::nullopt);
  // The cancel is spent: the next prompt runs in full.
  EXPECT_EQ(opened.conversation->prompt("again").wait(), std::monostate{});
  EXPECT_EQ(stream.next<Update::TurnFinished>().stop_reason, StopReason::EndTurn);
  // The late AllowOnce never ran the tool.
  EXPECT_EQ(*bash->runs, 0);
}

TEST_F(LocalConversationTest, ACancelBeforeAQueuedTurnStartsIsNotLost) {
  Gate gate;
  add_gated_tool(rig, gate);
  rig.provider->scripts.push_back(tool_reply({{"slow", "{}"}}));
  // `repeat` answers any request after the scripts run out; the check at the end shows the queued
  // turn never used it.
  rig.provider->repeat = text_reply("should not be asked");
  auto opened = open();
  Stream stream{opened.updates};

  auto running = opened.conversation->prompt("first");
  stream.next<Update::ToolCallStarted>();
  auto queued = opened.conversation->prompt("second");  // accepted, not started
  // Cancel lands while turn one is blocked in the tool and turn two is only queued; it must reach
  // both.
  opened.conversation->cancel();
  // The gate opens after the cancel, so the running tool can return and its turn can end as
  // Cancelled.
  gate.open();

  EXPECT_EQ(running.wait(), std::monostate{});
  EXPECT_EQ(queued.wait(), std::monostate{});
  EXPECT_EQ(stream.next<Update::TurnFinished>().stop_reason, StopReason::Cancelled);
  EXPECT_EQ(stream.next<Update::TurnFinished>().stop_reason, StopReason::Cancelled);
  EXPECT_EQ(rig.provider->requests.size(), 1u);  // the queued turn never called the model
}

class CountingTranscripts final : public SubagentTranscripts {
 public:
  // Counts resets; an atomic, because a reset may come from a thread other than the test's.
  void reset() override { ++resets; }
  Answer<std::vector<protocol::SessionEvent>> load(const std::string&) override {
    return Answer<std::vector<protocol::SessionEvent>>::ready(std::vector<protocol::SessionEvent>{});
  }
  std::atomic<int> resets{0};
};

TEST_F(LocalConversationTest, ANewSessionDeclinesWhatWaitsAndTheSwitchesMoveToIt) {
  add_tool(rig, "bash", tool::ToolKind::Execute);
  rig.provider->scripts.push_back(tool_reply({{"bash", R"({"command":"make"})"}}));
  rig.provider->repeat = text_reply("ok");
  auto opened = open();
  auto transcripts = std::make_shared<CountingTranscripts>();
  opened.conversation->set_subagent_transcripts(transcripts);
  Stream stream{opened.updates};

  auto reply = opened.conversation->prompt("build it");
  auto asked = stream.next<Update::PermissionRequested>();
  // Plan mode is set before the new session, so the test can see it go back to the default
  // afterwards.
  opened.conversation->set_session_mode(SessionMode::plan);
  EXPECT_EQ(stream.next<Update::SessionModeChanged>().mode, SessionMode::plan);
  // The new session waits for the turn; the cancel lets the turn end.
  auto fresh = opened.conversation->new_session();
  opened.conversation->cancel();
  EXPECT_EQ(fresh.wait(), std::monostate{});
  EXPECT_EQ(reply.wait(), std::monostate{});

  // The mode goes back to the default before SessionReset is published; reading them in this order
  // checks that.
  EXPECT_EQ(stream.next<Update::SessionModeChanged>().mode, SessionMode::default_mode);
  stream.next<Update::SessionReset>();
  EXPECT_EQ(transcripts->resets.load(), 1);
  opened.conversation->respond_to_permission(asked.id, PermissionAnswer::AllowOnce, std::nullopt);

  // The switches reach the new session: its requests use the new model.
  opened.conversation->set_model("m2");
  EXPECT_EQ(opened.conversation->prompt("hello").wait(), std::monostate{});
  EXPECT_EQ(rig.provider->requests.back().model, "m2");
  ASSERT_GE(rig.provider->requests.size(), 2u);
  // Only the "hello" message is sent, so none of the old session's history was carried over.
  EXPECT_EQ(rig.provider->requests.back().messages.size(), 1u);  // a fresh history
}

class Recipes final : public RouteRecipes {
 public:
  // Turns a plain function into the recipes hook; the optional second argument of recipe() is
  // ignored.
  explicit Recipes(std::function<std::expected<core::SessionBuilder, std::string>(const std::string&)> make)
      : make_(std::move(make)) {}
  std::expected<core::SessionBuilder, std::string> recipe(const std::string& route,
                                                          const std::optional<std::string>&) override {
    return make_(route);
  }

 private:
  std::function<std::expected<core::SessionBuilder, std::string>(const std::string&)> make_;
};

TEST_F(LocalConversationTest, RouteSwitchesGoThroughTheRecipes) {
  Rig other;
  other.config.provider_route = "other";
  other.config.model = "o1";
  other.provider->repeat = text_reply("from the other route");
  // Unknown routes are refused with a message that must reach the caller of new_session_on
  // unchanged.
  auto recipes = std::make_shared<Recipes>([&](const std::string& route) -> std::expected<core::SessionBuilder, std::string> {
    if (route != "other") return std::unexpected("no route named `" + route + "`");
    return other.builder();
  });
  rig.provider->repeat = text_reply("first route");
  auto opened = open(recipes);
  Stream stream{opened.updates};

  auto refused = opened.conversation->new_session_on("nowhere", std::nullopt).wait();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no route named `nowhere`");

  ASSERT_EQ(opened.conversation->new_session_on("other", std::nullopt).wait(), std::monostate{});
  // A route switch publishes SessionReset first, then ProviderChanged carrying the new route and
  // model.
  stream.next<Update::SessionReset>();
  auto changed = stream.next<Update::ProviderChanged>();
  EXPECT_EQ(changed.route, "other");
  EXPECT_EQ(changed.model, "o1");
  // Later new sessions stay on the new route.
  ASSERT_EQ(opened.conversation->new_session().wait(), std::monostate{});
  ASSERT_EQ(opened.conversation->prompt("hi").wait(), std::monostate{});
  // The original provider was never asked, so both the switch and the later new_session run on the
  // other rig.
  EXPECT_EQ(rig.provider->requests.size(), 0u);
  EXPECT_EQ(other.provider->requests.size(), 1u);

  // The opening session, the switch's and the new one; the refused switch took none.
  const auto held = opened.lifetime->sessions_held();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].to_string(), opened.session_id);
  EXPECT_NE(held[1], held[0]);
  EXPECT_NE(held[2], held[1]);
  EXPECT_NE(held[2], held[0]);
}

TEST_F(LocalConversationTest, WhatAnswersWithoutASessionOrAHook) {
  auto opened = open();
  // With no recipes passed to open(), any route switch is refused.
  auto route = opened.conversation->new_session_on("other", "m").wait();
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error().message(), "this session cannot switch to provider `other` in place");
  EXPECT_EQ(opened.conversation->set_sandbox_mode(SandboxMode::read_only),
            std::unexpected(std::string("this agent cannot change its sandbox")));
  auto transcript = opened.conversation->subagent_transcript("agent_1").wait();
  ASSERT_FALSE(transcript.has_value());
  EXPECT_EQ(transcript.error().message(), "child transcripts are unavailable");
  // With no task source there is nothing to preview.
  EXPECT_EQ(opened.conversation->task_preview("t1"), std::nullopt);
  // Answering an id nobody asked for and cancelling while idle must both return without effect.
  opened.conversation->respond_to_permission(PermissionId{"perm-9"}, PermissionAnswer::Deny, "no");  // nobody asked
  opened.conversation->cancel();  // nothing running

  // 36 is the length of a UUID in its standard text form.
  EXPECT_EQ(opened.session_id.size(), 36u);
  EXPECT_EQ(opened.model, "m1");
  EXPECT_EQ(opened.sandbox_mode, 3);
  EXPECT_EQ(opened.reasoning_effort, 6);
  EXPECT_EQ(opened.service_tier, 2);
}

TEST_F(LocalConversationTest, DroppingTheConversationLetsTheTurnFinish) {
  Gate gate;
  add_gated_tool(rig, gate);
  rig.provider->scripts.push_back(tool_reply({{"slow", "{}"}}));
  rig.provider->scripts.push_back(text_reply("finished anyway"));
  auto opened = open();
  Stream stream{opened.updates};
  auto reply = opened.conversation->prompt("go");
  stream.next<Update::ToolCallStarted>();
  opened.conversation.reset();
  // With the handle gone, the lifetime still does not end within 50 ms: the blocked turn keeps it
  // alive.
  EXPECT_FALSE(opened.lifetime->wait_for(std::chrono::milliseconds(50)));  // the turn goes on
  gate.open();
  opened.lifetime->wait();
  // The updates were buffered while the turn ran, so they can still be read after the lifetime has
  // ended.
  EXPECT_EQ(stream.next<Update::TurnFinished>().stop_reason, StopReason::EndTurn);
  EXPECT_EQ(reply.wait(), std::monostate{});
  // recv() returns nullopt only once every sender is gone, which shows both workers let go of the
  // stream.
  EXPECT_EQ(opened.updates.recv(), std::nullopt);  // every sender has gone
}

TEST_F(LocalConversationTest, OpeningAnOpenSessionAgainRetiresItsFirstHolder) {
  add_tool(rig, "bash", tool::ToolKind::Execute);
  rig.provider->scripts.push_back(tool_reply({{"bash", R"({"command":"make"})"}}));
  rig.provider->repeat = text_reply("ok");
  auto first = open();
  Stream stream{first.updates};
  auto reply = first.conversation->prompt("build");
  stream.next<Update::PermissionRequested>();

  // The same stored session, opened again while a turn waits on a person.
  Rig again;
  // The second rig shares the first rig's provider and transcript, so it resumes the same stored
  // session with the remaining scripts.
  again.provider = rig.provider;
  again.transcript = rig.transcript;
  auto id = protocol::SessionId::parse(first.session_id);
  ASSERT_TRUE(id);
  auto second = local_with(again.builder().resume(*id, {}), approvals());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->session_id, first.session_id);

  // Opening the session a second time cancels the first holder's turn that was waiting on
  // permission.
  EXPECT_EQ(stream.next<Update::TurnFinished>().stop_reason, StopReason::Cancelled);
  EXPECT_EQ(reply.wait(), std::monostate{});
  auto late = first.conversation->prompt("still there?").wait();
  ASSERT_FALSE(late.has_value());
  // After that, the first handle fails every prompt with this message, while the second handle
  // keeps working.
  EXPECT_EQ(late.error().message(), "the agent is no longer reachable: the session ended");
  EXPECT_EQ(second->conversation->prompt("carry on").wait(), std::monostate{});
}

}  // namespace
}  // namespace vesk::conversation
