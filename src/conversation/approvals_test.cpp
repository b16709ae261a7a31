/*
 * Drives Approvals from the test thread while each review blocks on its own thread through
 * std::async. The pending receiver hands back the queued request, and its id is used to answer.
 * The cases cover how each answer maps to a decision, per-table id numbering, withdrawal with late
 * or repeated answers, a dropped receiver, and the turn's cancel.
 */
#include "conversation/approvals.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::conversation {
namespace {

using plugin_api::ApprovalDecision;

plugin_api::ApprovalRequest request_for(std::string tool) {
  return plugin_api::ApprovalRequest{protocol::ToolCall{protocol::ToolCallId("c1"), std::move(tool), {}},
                                     "writes a file", std::string("evidence")};
}

struct Table {
  ApprovalsPair pair = approvals();
  plugin_api::ExtensionContext ctx{protocol::SessionId::new_v7(), protocol::ThreadId::new_v7()};

  // A review on its own thread, and the request it queued.
  std::pair<std::future<std::optional<ApprovalDecision>>, Pending> ask(std::string tool = "write") {
    // The tool name is copied into the task because the review outlives this call's parameters.
    auto review = std::async(std::launch::async, [this, tool] {
      return pair.approvals->review(ctx, request_for(tool));
    });
    // Blocks until the review has queued its request. The reply sender was registered before that
    // send, so the id is answerable once this returns.
    auto pending = pair.pending.recv();
    EXPECT_TRUE(pending.has_value());
    return {std::move(review), pending ? std::move(*pending) : Pending{}};
  }
};

TEST(Approvals, EachAnswerBecomesItsDecision) {
  struct Case {
    PermissionAnswer answer;
    std::optional<std::string> note;
    ApprovalDecision expected;
  };
  // AllowAlways drops its note, so "lost" never appears, and a Deny without a note becomes
  // "declined".
  const std::vector<Case> cases = {
      {PermissionAnswer::AllowOnce, std::nullopt, ApprovalDecision::allow()},
      {PermissionAnswer::AllowOnce, "careful", ApprovalDecision::allow("careful")},
      {PermissionAnswer::AllowAlways, "lost", ApprovalDecision::allow_for_session()},
      {PermissionAnswer::Deny, std::nullopt, ApprovalDecision::deny("declined")},
      {PermissionAnswer::Deny, "not that file", ApprovalDecision::deny("not that file")},
  };
  Table table;
  for (const auto& c : cases) {
    auto [review, pending] = table.ask();
    EXPECT_EQ(pending.call.name, "write");
    EXPECT_EQ(pending.reason, "writes a file");
    table.pair.approvals->answer(pending.id, c.answer, c.note);
    auto decision = review.get();
    ASSERT_TRUE(decision.has_value());
    // Compares which alternative the verdict holds first; the field checks below then run only for
    // the matching kind.
    EXPECT_EQ(decision->verdict.index(), c.expected.verdict.index()) << pending.id.value;
    if (auto* allow = std::get_if<ApprovalDecision::Allow>(&decision->verdict)) {
      EXPECT_EQ(allow->note, std::get<ApprovalDecision::Allow>(c.expected.verdict).note);
    }
    if (auto* deny = std::get_if<ApprovalDecision::Deny>(&decision->verdict)) {
      EXPECT_EQ(deny->reason, std::get<ApprovalDecision::Deny>(c.expected.verdict).reason);
    }
  }
}

TEST(Approvals, IdsCountPerTableAndAreNeverReused) {
  Table first;
  auto [a, pa] = first.ask();
  auto [b, pb] = first.ask();
  EXPECT_EQ(pa.id.value, "perm-1");
  // The first request is still unanswered, which shows that ids count up per table and are not
  // tied to completion.
  EXPECT_EQ(pb.id.value, "perm-2");  // the first is still unanswered

  Table second;
  auto [c, pc] = second.ask();
  // A second table numbers its requests from perm-1 again, because the counter belongs to each
  // Approvals.
  EXPECT_EQ(pc.id.value, "perm-1");

  // Withdrawn requests end as "declined"; a late answer to one of them is
  // ignored, also by the request that comes next.
  first.pair.approvals->withdraw_all();
  for (auto* review : {&a, &b}) {
    auto decision = review->get();
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(std::get<ApprovalDecision::Deny>(decision->verdict).reason, "declined");
  }
  auto [d, pd] = first.ask();
  EXPECT_EQ(pd.id.value, "perm-3");
  // pa was withdrawn, so this answer finds no entry; since ids are not reused it cannot reach pd
  // either.
  first.pair.approvals->answer(pa.id, PermissionAnswer::AllowOnce, std::nullopt);
  first.pair.approvals->answer(pd.id, PermissionAnswer::Deny, "no");
  // pd's first answer erased its entry, so this one is ignored and the denial stands.
  first.pair.approvals->answer(pd.id, PermissionAnswer::AllowOnce, std::nullopt);  // answered already
  EXPECT_EQ(std::get<ApprovalDecision::Deny>(d.get()->verdict).reason, "no");

  second.pair.approvals->answer(pc.id, PermissionAnswer::AllowOnce, std::nullopt);
  EXPECT_TRUE(c.get()->allows());
}

TEST(Approvals, NobodyListeningMeansNoOpinionAtOnce) {
  auto pair = approvals();
  { auto gone = std::move(pair.pending); }
  plugin_api::ExtensionContext ctx{protocol::SessionId::new_v7(), protocol::ThreadId::new_v7()};
  EXPECT_EQ(pair.approvals->review(ctx, request_for("write")), std::nullopt);
}

TEST(Approvals, TheTurnsCancelEndsTheWaitAsDeclined) {
  Table table;
  support::CancelSource source;
  table.ctx.cancel = source.token();
  auto [review, pending] = table.ask();
  // The cancel comes after the request was queued, and the review ends as a denial.
  source.cancel();
  EXPECT_EQ(std::get<ApprovalDecision::Deny>(review.get()->verdict).reason, "declined");
  // The cancelled review already removed its entry, so this answer does nothing.
  table.pair.approvals->answer(pending.id, PermissionAnswer::AllowOnce, std::nullopt);  // gone: ignored
}

}  // namespace
}  // namespace vesk::conversation
