/*
 * Exercises a session's turn loop against a scripted provider and fake tools assembled by a Rig.
 * Each test queues provider Scripts, builds a session, runs turns, and then checks four things:
 * the outcome, the event kinds the transcript recorded, the requests the provider received, and
 * the history. A Script's `before` hook is called with a chunk index before that chunk is
 * streamed, which lets a test cancel at an exact point in a reply. Some tests also use
 * cancel_control() tickets, the fake clock, update channels, or a real temporary home for rollouts
 * and snapshots.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/store.hpp"

#include "core/test_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::core {
namespace {

using namespace testing;
using protocol::StopReason;
using protocol::ToolStatus;

TEST(Turn, ToolCallsRunAndTheNextReplyEndsTheTurn) {
  Rig rig;
  // With this policy no approval is asked for, so tool calls run straight away.
  rig.config.approval_policy = ApprovalPolicy::never;
  auto tool = add_tool(rig, "bash", tool::ToolKind::Execute);
  rig.provider->scripts.push_back(tool_reply({{"bash", R"({"command":"ls"})"}}));
  rig.provider->scripts.push_back(text_reply("done"));
  auto session = rig.build();
  auto outcome = session->run_turn(user("list"));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->stop_reason, StopReason::EndTurn);
  EXPECT_EQ(outcome->message.text(), "done");
  EXPECT_EQ(*tool->runs, 1);
  // One tool round makes two model calls and so two model_response events; both context_fragment
  // events come before the first model_request.
  EXPECT_EQ(rig.transcript->kinds(),
            (std::vector<std::string>{"session_start", "turn_start", "context_fragment", "context_fragment",
                                      "model_request", "model_response", "tool_call_start", "tool_call_end",
                                      "model_response", "turn_end"}));
  // The second request carries the tool results paired with their call.
  ASSERT_EQ(rig.provider->requests.size(), 2u);
  const auto& messages = rig.provider->requests[1].messages;
  // The prompt, the reply holding the call, and the tool result make three messages; the last one
  // has the tool role.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].role, protocol::Role::tool);
  // A request kept by the provider keeps the conversation it was sent.
  EXPECT_EQ(rig.provider->requests[0].messages.size(), 1u);
  // Four messages after the turn: the three sent in the second request plus the final "done"
  // reply.
  EXPECT_EQ(session->history().size(), 4u);
}

TEST(Turn, ModelCallsShareTheSessionHistoryInsteadOfCopyingIt) {
  Rig rig;
  rig.config.approval_policy = ApprovalPolicy::never;
  add_tool(rig, "read_file", tool::ToolKind::Read);
  std::unique_ptr<Session> session;
  std::vector<const void*> sent;  // where each request's messages live
  // Runs before every chunk of both scripts, but acts only at chunk 0. It notes the address of the
  // message list the provider received and checks that it is the session's own history object.
  auto look = [&](std::size_t chunk) {
    if (chunk != 0) return;
    sent.push_back(&rig.provider->requests.back().messages.list());
    EXPECT_EQ(sent.back(), &session->history());
    // Like a real provider, keep nothing once the call is under way.
    rig.provider->requests.clear();
  };
  Script call = tool_reply({{"read_file", "{}"}});
  call.before = look;
  Script answer = text_reply("done");
  answer.before = look;
  rig.provider->scripts = {call, answer};
  session = rig.build();
  ASSERT_TRUE(session->run_turn(user("go")));
  // One list throughout: adding the reply and the results copied nothing.
  ASSERT_EQ(sent.size(), 2u);
  // Equal addresses across the two calls show the second request got the same list, grown in place
  // rather than copied.
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[1], &session->history());
  // The prompt, the reply with the call, the tool result and the final answer.
  EXPECT_EQ(session->history().size(), 4u);
}

TEST(Turn, CancelMidTextGivesThePartialMessageAndCancelled) {
  Rig rig;
  auto session = rig.build();
  auto cancel = session->canceller();
  Script s = reply({StreamChunk{StreamChunk::TextDelta{"Hel"}}, StreamChunk{StreamChunk::TextDelta{"lo"}},
                    StreamChunk{StreamChunk::Done{StopReason::EndTurn}}});
  // A cancel before chunk 1 means only "Hel" was streamed. The turn ends Cancelled with that
  // partial text, and the single model_response records the same.
  s.before = [&](std::size_t i) {
    if (i == 1) cancel();
  };
  rig.provider->scripts.push_back(s);
  auto outcome = session->run_turn(user("hi"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stop_reason, StopReason::Cancelled);
  EXPECT_EQ(outcome->message.text(), "Hel");
  auto responses = rig.transcript->of<protocol::events::ModelResponse>();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].stop_reason, StopReason::Cancelled);
  EXPECT_EQ(responses[0].message.text(), "Hel");
}

TEST(Turn, CallsOfAReplyCutOffByACancelNeverRun) {
  Rig rig;
  rig.config.approval_policy = ApprovalPolicy::never;
  auto tool = add_tool(rig, "bash", tool::ToolKind::Execute);
  auto session = rig.build();
  auto cancel = session->canceller();
  protocol::ToolCallId id("c1");
  Script s = reply({StreamChunk{StreamChunk::ToolCallStart{id, "bash"}},
                    StreamChunk{StreamChunk::ToolCallArgsDelta{id, R"({"command":"rm -rf bu)"}},
                    StreamChunk{StreamChunk::ToolCallArgsDelta{id, R"(ild"})"}},
                    StreamChunk{StreamChunk::Done{StopReason::ToolUse}}});
  // Before chunk 2, only the first half of the arguments has arrived. The incomplete call must not
  // run, yet it still gets a Cancelled end and a tool message in history, so the call stays paired
  // with a result.
  s.before = [&](std::size_t i) {
    if (i == 2) cancel();
  };
  rig.provider->scripts.push_back(s);
  auto outcome = session->run_turn(user("clean"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stop_reason, StopReason::Cancelled);
  EXPECT_EQ(*tool->runs, 0);
  auto ends = rig.transcript->of<protocol::events::ToolCallEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].result.status, ToolStatus::Cancelled);
  EXPECT_EQ(session->history().back().role, protocol::Role::tool);
}

TEST(Turn, DenyAndStopLeavesTheRemainingCallsCancelled) {
  Rig rig;
  auto bash = add_tool(rig, "bash", tool::ToolKind::Execute);
  auto reviewer = std::make_shared<Reviewer>();
  // The first call is denied and the turn is stopped. The reviewer is asked only once, the two
  // later calls end Cancelled without review, and no second model request follows.
  reviewer->decide = [](const plugin_api::ApprovalRequest&) {
    return plugin_api::ApprovalDecision::deny_and_stop("not now");
  };
  rig.extensions.add_approval_reviewer(reviewer);
  rig.provider->scripts.push_back(
      tool_reply({{"bash", R"({"command":"a"})"}, {"bash", R"({"command":"b"})"}, {"bash", R"({"command":"c"})"}}));
  auto session = rig.build();
  auto outcome = session->run_turn(user("go"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stop_reason, StopReason::Cancelled);
  EXPECT_EQ(*bash->runs, 0);
  EXPECT_EQ(reviewer->asked.size(), 1u);
  auto ends = rig.transcript->of<protocol::events::ToolCallEnd>();
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].result.status, ToolStatus::Denied);
  EXPECT_EQ(ends[1].result.status, ToolStatus::Cancelled);
  EXPECT_EQ(ends[2].result.status, ToolStatus::Cancelled);
  // One tool message carries all three results.
  EXPECT_EQ(session->history().back().content.size(), 3u);
  EXPECT_EQ(rig.provider->requests.size(), 1u);
}

TEST(Turn, ACancelDuringAToolCallLeavesTheRestOfTheStepUnrun) {
  Rig rig;
  rig.config.approval_policy = ApprovalPolicy::never;
  auto tool = add_tool(rig, "bash", tool::ToolKind::Execute);
  rig.provider->scripts.push_back(
      tool_reply({{"bash", R"({"command":"a"})"}, {"bash", R"({"command":"b"})"}, {"bash", R"({"command":"c"})"}}));
  auto session = rig.build();
  auto cancel = session->canceller();
  bool tool_saw_cancel = false;
  // The body cancels while it runs, then reads its own context token; seeing it cancelled shows
  // the call holds the turn's token. Calls b and c never run but still get start and end events.
  tool->body = [&](const tool::ToolCallContext& ctx) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    cancel();  // the person presses cancel while the first command runs
    tool_saw_cancel = ctx.cancel.cancelled();
    return tool::TypedToolOutput{"bash", tool::text_content("partial"), nlohmann::ordered_json(nullptr)};
  };
  auto outcome = session->run_turn(user("go"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stop_reason, StopReason::Cancelled);
  EXPECT_EQ(*tool->runs, 1);
  EXPECT_TRUE(tool_saw_cancel);  // the call holds the turn's own token
  auto ends = rig.transcript->of<protocol::events::ToolCallEnd>();
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].result.status, ToolStatus::Ok);
  EXPECT_EQ(ends[1].result.status, ToolStatus::Cancelled);
  EXPECT_EQ(ends[2].result.status, ToolStatus::Cancelled);
  EXPECT_EQ(rig.transcript->of<protocol::events::ToolCallStart>().size(), 3u);
  EXPECT_EQ(session->history().back().content.size(), 3u);
  // After the cancel, the results are not sent back for another model call.
  EXPECT_EQ(rig.provider->requests.size(), 1u);
}

// What a tool tells the person goes to the front ends as a notice, between
// the call's start and its end, and never into the model's copy.
TEST(Turn, WhatAToolTellsThePersonIsANoticeOutsideTheResult) {
  Rig rig;
  rig.config.approval_policy = ApprovalPolicy::never;
  auto tool = add_tool(rig, "bash", tool::ToolKind::Execute);
  tool->body = [](const tool::ToolCallContext& ctx) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    ctx.tell_person(".git/config changed");
    return tool::TypedToolOutput{"bash", tool::text_content("ok"), nlohmann::ordered_json(nullptr)};
  };
  rig.provider->scripts.push_back(tool_reply({{"bash", R"({"command":"a"})"}}));
  rig.provider->scripts.push_back(text_reply("done"));
  auto [tx, rx] = support::channel<TurnUpdate>();
  auto session = rig.builder().updates(std::move(tx)).build();
  ASSERT_TRUE(session && *session);
  ASSERT_TRUE((**session).run_turn(user("go")));
  session->reset();  // closes the updates
  std::vector<std::size_t> kinds;
  std::string notice;
  while (auto update = rx.recv()) {
    kinds.push_back(update->value.index());
    if (auto* n = std::get_if<TurnUpdate::Notice>(&update->value)) notice = n->text;
  }
  EXPECT_EQ(notice, ".git/config changed");
  // at() gives the position where an update index first arrived, or the list's size if it never
  // came.
  const auto at = [&](std::size_t index) { return std::find(kinds.begin(), kinds.end(), index) - kinds.begin(); };
  EXPECT_LT(at(3), at(8));  // started before the notice
  EXPECT_LT(at(8), at(4));  // finished after it
  auto ends = rig.transcript->of<protocol::events::ToolCallEnd>();
  ASSERT_EQ(ends.size(), 1u);
  ASSERT_EQ(ends[0].result.content.size(), 1u);
  // The result the model sees holds only "ok", not the text told to the person.
  EXPECT_EQ(ends[0].result.content[0].get_if<protocol::ContentBlock::Text>()->text, "ok");
}

TEST(Turn, SixtyFourModelCallsWithoutFinishingFailTheTurn) {
  Rig rig;
  rig.config.approval_policy = ApprovalPolicy::never;
  auto tool = add_tool(rig, "read_file", tool::ToolKind::Read);
  // Every model call answers with the same tool call, so the turn never ends on its own. 64
  // requests and 64 tool runs show the cap counts model calls, each followed by its tool result.
  rig.provider->repeat = tool_reply({{"read_file", "{}"}});
  auto session = rig.build();
  auto outcome = session->run_turn(user("loop"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "the turn made 64 model calls without finishing");
  EXPECT_EQ(rig.provider->requests.size(), 64u);
  EXPECT_EQ(*tool->runs, 64);
  // The turn fails after the 64th result is added, so history ends on a tool message and no
  // turn_end is written.
  EXPECT_EQ(session->history().back().role, protocol::Role::tool);
  auto errors = rig.transcript->of<protocol::events::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "the turn made 64 model calls without finishing");
  EXPECT_TRUE(rig.transcript->of<protocol::events::TurnEnd>().empty());
}

TEST(Turn, ACancelSentAfterThePromptButBeforeTheTurnStartsIsKept) {
  Rig rig;
  rig.provider->scripts.push_back(text_reply("one"));
  rig.provider->scripts.push_back(text_reply("two"));
  auto session = rig.build();
  // A cancel with nothing pending is forgotten.
  session->canceller()();
  auto first = session->run_turn(user("a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stop_reason, StopReason::EndTurn);
  // The prompt is handed over, then cancelled before its turn begins.
  std::uint64_t ticket = session->cancel_control().reserve();
  session->canceller()();
  auto second = session->run_turn(user("b"), ticket);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->stop_reason, StopReason::Cancelled);
}

// A contributor that is still gathering its tools when the person cancels,
// as MCP servers that have not started yet.
class ToolsCancelledWhileGathered : public plugin_api::ToolContributor {
 public:
  // Fires the cancel from inside tools() and contributes no tools.
  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext&) override {
    cancel();
    return {};
  }
  // Filled in after the session is built, since the canceller comes from the session.
  std::function<void()> cancel;
};

TEST(Turn, ACancelWhileTheToolsAreGatheredSendsNothingToTheModel) {
  Rig rig;
  auto gathering = std::make_shared<ToolsCancelledWhileGathered>();
  rig.extensions.add_tool_contributor(gathering);
  rig.provider->scripts.push_back(text_reply("never"));
  auto session = rig.build();
  // Bound before run_turn, so the cancel fires while that turn gathers its tools.
  gathering->cancel = session->canceller();
  auto outcome = session->run_turn(user("a"));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->stop_reason, StopReason::Cancelled);
  // The turn still writes one turn_end, but no request reaches the provider or the transcript.
  EXPECT_TRUE(rig.provider->requests.empty());
  EXPECT_TRUE(rig.transcript->of<protocol::events::ModelRequest>().empty());
  EXPECT_EQ(rig.transcript->of<protocol::events::TurnEnd>().size(), 1u);
}

// Records an Error event at turn start and at turn end, and keeps each stop reason it is given.
// Tests use it to see where these events land relative to the turn's own error.
class RecordingLifecycle : public plugin_api::TurnLifecycleContributor {
 public:
  void on_turn_start(const plugin_api::ExtensionContext& ctx, const protocol::TurnId& turn) override {
    ctx.record(protocol::events::Error{turn, "noted at start"});
  }
  void on_turn_end(const plugin_api::ExtensionContext& ctx, const protocol::TurnId& turn,
                   const protocol::StopReason& stop) override {
    ctx.record(protocol::events::Error{turn, "noted at end"});
    ends.push_back(stop);
  }
  std::vector<protocol::StopReason> ends;
};

// Records an Error event naming the tool each time a call finishes.
class RecordingTools : public plugin_api::ToolLifecycleContributor {
 public:
  void on_tool_start(const plugin_api::ExtensionContext&, const protocol::ToolCall&) override {}
  void on_tool_finish(const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call,
                      const tool::ToolError*) override {
    ctx.record(protocol::events::Error{ctx.turn_id, "finished " + call.name});
  }
};

TEST(Turn, EventsRecordedDuringAFailedTurnStillReachTheTranscript) {
  Rig rig;
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  rig.extensions.add_turn_lifecycle(lifecycle);
  rig.provider->scripts.push_back(fails(ProviderError::invalid_request("bad request")));
  auto session = rig.build();
  auto outcome = session->run_turn(user("x"));
  ASSERT_FALSE(outcome);
  auto errors = rig.transcript->of<protocol::events::Error>();
  // Order matters: the start note, then the turn's own error, then the end note, all written even
  // though the provider rejected the request.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].message, "noted at start");
  EXPECT_EQ(errors[1].message, outcome.error().message());
  EXPECT_EQ(errors[2].message, "noted at end");
  ASSERT_EQ(lifecycle->ends.size(), 1u);
  // A failed turn is reported to lifecycle contributors with Cancelled as its stop reason.
  EXPECT_EQ(lifecycle->ends[0], StopReason::Cancelled);
}

TEST(Turn, EventsOfACallWhoseEndCannotBeWrittenAreKept) {
  Rig rig;
  rig.config.approval_policy = ApprovalPolicy::never;
  add_tool(rig, "read_file", tool::ToolKind::Read);
  rig.extensions.add_tool_lifecycle(std::make_shared<RecordingTools>());
  rig.provider->scripts.push_back(tool_reply({{"read_file", "{}"}}));
  auto session = rig.build();
  // Only the tool_call_end record fails. The turn returns a Rollout error, yet the finish event
  // the tool lifecycle recorded is still kept.
  rig.transcript->fail_kinds = {"tool_call_end"};
  auto outcome = session->run_turn(user("x"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, CoreError::Rollout);
  auto errors = rig.transcript->of<protocol::events::Error>();
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "finished read_file");
}

// Records an event and gives one step-context fragment each step.
class NotingContext : public plugin_api::ContextContributor {
 public:
  std::vector<plugin_api::ContextFragment> contribute_step_context(const plugin_api::ExtensionContext& ctx) override {
    ctx.record(protocol::events::HostedToolCall{*ctx.turn_id, "noted", std::nullopt});
    return {plugin_api::ContextFragment{"note", "remember", 0}};
  }
};

TEST(Turn, AFailedTurnWhosePendingEventsCannotBeWrittenReportsThat) {
  Rig rig;
  auto lifecycle = std::make_shared<RecordingLifecycle>();
  rig.extensions.add_turn_lifecycle(lifecycle);
  rig.extensions.add_context_contributor(std::make_shared<NotingContext>());
  auto session = rig.build();
  // The step's context message fails the turn while the contributor's event
  // is still pending; that event then cannot be written either.
  rig.transcript->fail_kinds = {"context_message", "hosted_tool_call"};
  // Captures log output, so the turn's own error, which cannot go into the transcript, can be
  // found in the warning.
  CapturedLog log;
  auto outcome = session->run_turn(user("x"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, CoreError::Rollout);
  // The error returned is the later failure, writing the pending hosted_tool_call event. The first
  // failure, the context_message, appears only in the warning's turn_error field.
  EXPECT_EQ(outcome.error().message(), "/sessions/rollout.jsonl: no room for hosted_tool_call");
  // Nothing is written after the failed record, and the turn's own error is
  // not lost: it is in the log.
  auto errors = rig.transcript->of<protocol::events::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "noted at start");
  // Once recording has failed, no end note is written and on_turn_end is never called.
  EXPECT_TRUE(lifecycle->ends.empty());
  auto warned = log.matching("a failed turn could not be recorded");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("turn_error=/sessions/rollout.jsonl: no room for context_message"), std::string::npos)
      << warned[0];
  // The warning is logged at warn level under the turn's log target.
  EXPECT_TRUE(warned[0].starts_with("warn vesk_core::turn: ")) << warned[0];
}

TEST(Turn, ATransientStreamFailureBeforeOutputIsReadAgain) {
  Rig rig;
  // An empty text delta counts as no visible output, so the transient failure after it is retried
  // with the next script.
  rig.provider->scripts.push_back(reply({StreamChunk{StreamChunk::TextDelta{""}}, StreamItem(std::unexpected(ProviderError::transient("reset")))}));
  rig.provider->scripts.push_back(text_reply("hello"));
  auto session = rig.build();
  // The retry sleeps on the fake clock. This thread waits until one sleeper is blocked, then
  // advances five seconds to release it; without this, run_turn would wait on the clock for good.
  std::thread advancer([&] {
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(std::chrono::seconds(5));
  });
  auto outcome = session->run_turn(user("x"));
  advancer.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->message.text(), "hello");
}

TEST(Turn, AnInStreamWaitOverAMinuteEndsTheTurnAtOnceSayingWhenToTryAgain) {
  Rig rig;
  // 7,200,000 ms is 7,200 s, two hours, which is over a minute. The turn ends at once, and the
  // message gives the wait as 2h and the time it ends.
  rig.provider->scripts.push_back(reply({StreamItem(std::unexpected(ProviderError::rate_limited(7'200'000)))}));
  rig.provider->scripts.push_back(text_reply("never asked for"));
  auto session = rig.build();
  // Runs on another thread, so a turn that does wait fails the test after 30 seconds instead of
  // hanging; advancing the clock three hours then lets it finish.
  auto outcome = std::async(std::launch::async, [&] { return session->run_turn(user("x")); });
  if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the turn is waiting";
    rig.clock->advance(std::chrono::hours(3));
  }
  auto result = outcome.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "rate limited (retry after 7200000ms); try again in 2h, after 2025-01-01T02:00:00+00:00");
  EXPECT_EQ(rig.provider->requests.size(), 1u);
}

TEST(Turn, AStreamFailureAfterVisibleTextFailsTheTurn) {
  Rig rig;
  // The visible "H" before the failure rules out reading again: only one request is made, and the
  // turn fails.
  rig.provider->scripts.push_back(reply({StreamChunk{StreamChunk::TextDelta{"H"}}, StreamItem(std::unexpected(ProviderError::transient("reset")))}));
  auto session = rig.build();
  auto outcome = session->run_turn(user("x"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(rig.provider->requests.size(), 1u);
}

TEST(Turn, AStreamThatEndsWithoutItsLastChunkFailsAtOnce) {
  Rig rig;
  // The stream ends after an empty delta without a Done chunk. That is reported as a malformed
  // response, and the second script is never requested.
  rig.provider->scripts.push_back(reply({StreamChunk{StreamChunk::TextDelta{""}}}));
  rig.provider->scripts.push_back(text_reply("never asked for"));
  auto session = rig.build();
  auto outcome = session->run_turn(user("x"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "malformed provider response: the provider stream ended without a terminal chunk");
  EXPECT_EQ(rig.provider->requests.size(), 1u);
}

TEST(Turn, ASwitchChangedDuringATurnTakesEffectAtTheNextModelCall) {
  Rig rig;
  rig.config.approval_policy = ApprovalPolicy::never;
  auto tool = add_tool(rig, "read_file", tool::ToolKind::Read);
  rig.provider->scripts.push_back(tool_reply({{"read_file", "{}"}}));
  rig.provider->scripts.push_back(text_reply("done"));
  auto session = rig.build();
  auto model = session->model();
  auto effort = session->reasoning_effort();
  // The body changes the model and the effort mid-turn. The first request already went with "m1",
  // and the second one picks up both changes.
  tool->body = [&](const tool::ToolCallContext&) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    model->set("m2");  // the person picks another model while the tool runs
    effort->set(protocol::ReasoningEffort::high);
    return tool::TypedToolOutput{"read_file", tool::text_content("ok"), nlohmann::ordered_json::object()};
  };
  ASSERT_TRUE(session->run_turn(user("x")));
  ASSERT_EQ(rig.provider->requests.size(), 2u);
  EXPECT_EQ(rig.provider->requests[0].model, "m1");
  EXPECT_EQ(rig.provider->requests[1].model, "m2");
  EXPECT_EQ(rig.provider->requests[1].reasoning_effort, protocol::ReasoningEffort::high);
  // The change is recorded once, without repeating the conversation.
  auto recorded = rig.transcript->of<protocol::events::ModelRequest>();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].messages.size(), 1u);
  EXPECT_TRUE(recorded[1].messages.empty());
  EXPECT_EQ(recorded[1].model, "m2");
  EXPECT_EQ(recorded[1].reasoning_effort, protocol::ReasoningEffort::high);
}

TEST(Session, BuilderNamesWhatIsMissing) {
  // build() checks the config first, so an empty builder names the config, and one with only a
  // config names the provider.
  SessionBuilder none;
  EXPECT_EQ(std::move(none).build().error().message(), "a session needs a config");
  SessionBuilder no_provider;
  no_provider.config = test_config();
  EXPECT_EQ(std::move(no_provider).build().error().message(), "a session needs a provider");
}

}  // namespace
}  // namespace vesk::core

namespace vesk::core {
namespace {

TEST(Session, BuildWritesSessionStartIntoTheStoredRolloutEachTimeItIsOpened) {
  // A real temporary home, so the rollout lands on disk under session_dir(home, workspace, id),
  // with the home also used as the workspace.
  const test_support::TempDir home_dir("vesk-core");
  auto home = *paths::AbsPath::from_bytes(home_dir.str());
  auto config = testing::test_config();
  config.home = home;
  config.workspace = home;
  auto provider = std::make_shared<testing::ScriptedProvider>();
  SessionBuilder first;
  first.config = config;
  first.provider = provider;
  auto session = std::move(first).build();
  ASSERT_TRUE(session) << session.error().message();
  protocol::SessionId id = (*session)->id();
  session->reset();
  SessionBuilder again;
  again.config = config;
  again.provider = provider;
  // Resumes the same id with a second builder; the resumed session has to append its own
  // session_start to the stored rollout.
  auto resumed = std::move(again).resume(id, {}).build();
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ((*resumed)->id(), id);
  resumed->reset();
  auto path = std::filesystem::path(session_dir(home, home, id).str()) / "rollout.jsonl";
  std::ifstream in(path);
  std::string line;
  int starts = 0;
  while (std::getline(in, line)) starts += line.find("\"kind\":\"session_start\"") != std::string::npos;
  // One session_start comes from the first build and one from the resume.
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace vesk::core

namespace vesk::core {
namespace {

TEST(Session, SnapshotKeysStayUniqueAcrossCompaction) {
  const test_support::TempDir made("vesk-core-snap");
  const auto base = made.path();
  std::filesystem::create_directories(base / "home");
  std::filesystem::create_directories(base / "work");
  std::ofstream(base / "work" / "a.txt") << "a\n";
  testing::Rig rig;
  rig.config.home = *paths::AbsPath::from_bytes((base / "home").string());
  rig.config.workspace = *paths::AbsPath::from_bytes((base / "work").string());
  rig.config.checkpoints_enabled = true;
  rig.config.approval_policy = ApprovalPolicy::never;
  // A window of 1000 with only one recent message kept. The 4000-character prompt of the third
  // turn pushes past it, and exactly one Compacted event is expected.
  rig.config.context_window = 1000;
  rig.config.keep_recent_messages = 1;
  auto tool = std::make_shared<testing::FakeTool>("edit", tool::ToolKind::Edit);
  auto contributor = std::make_shared<testing::Tools>();
  contributor->list = {tool};
  rig.extensions.add_tool_contributor(contributor);
  for (int turn = 0; turn < 3; ++turn) {
    // The third turn, the one that compacts, has one more reply queued ahead of its tool call and
    // its answer.
    if (turn == 2) rig.provider->scripts.push_back(testing::text_reply("notes"));
    rig.provider->scripts.push_back(testing::tool_reply({{"edit", "{}"}}));
    rig.provider->scripts.push_back(testing::text_reply("ok"));
  }
  auto session = rig.build();
  ASSERT_TRUE(session->run_turn(testing::user("one")));
  ASSERT_TRUE(session->run_turn(testing::user("two")));
  ASSERT_TRUE(session->run_turn(testing::user(std::string(4000, 'x'))));
  auto checkpoints = rig.transcript->of<protocol::events::Checkpoint>();
  ASSERT_EQ(checkpoints.size(), 3u) << "every edited turn records a checkpoint";
  ASSERT_EQ(rig.transcript->of<protocol::events::Compacted>().size(), 1u);
  // User turns are numbered from 0 and keep counting across the compaction, so the snapshot keys
  // 0, 1 and 2 do not collide.
  EXPECT_EQ(checkpoints[0].user_turn, 0u);
  EXPECT_EQ(checkpoints[1].user_turn, 1u);
  EXPECT_EQ(checkpoints[2].user_turn, 2u);
  EXPECT_EQ(session->snapshots().size(), 3u);
  // snapshots() is keyed by user turn: the entry for turn 1 holds the commit recorded in the
  // second checkpoint.
  EXPECT_EQ(session->snapshots().at(1).commit, checkpoints[1].snapshot);
  auto points = session->rewind_points();
  ASSERT_FALSE(points.empty());
  // The newest rewind point is the third turn, and it has a snapshot.
  EXPECT_EQ(points.back().user_turn, 2u);
  EXPECT_TRUE(points.back().has_snapshot);
  session.reset();
}

}  // namespace
}  // namespace vesk::core
