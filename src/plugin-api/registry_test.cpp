/*
 * Tests the extension registry and the approval routing built on it. It covers building and
 * copying a registry, the order and sharing of gates, the defaults of ContextContributor, which
 * reviewers each review case asks, how the first verdict settles a request, and the fixed decision
 * texts. CountingTools counts its calls, and Reviewer appends its name to a log whenever it is
 * asked. Together they show which contributors were consulted, and in what order.
 */
#include "plugin-api/registry.hpp"

#include <gtest/gtest.h>

#include "plugin-api/approval_review.hpp"

namespace vesk::plugin_api {
namespace {

// Counts how often tools() is called, to show whether a shared contributor is the same object.
class CountingTools final : public ToolContributor {
 public:
  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const ExtensionContext&) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

// Overrides nothing, so it exercises the base class's empty defaults.
class DefaultContext final : public ContextContributor {};

// A reviewer whose flags and verdict are fixed at construction; every review call appends its name
// to the shared log.
class Reviewer final : public ApprovalReviewContributor {
 public:
  Reviewer(std::string name, bool automatic, bool on_request, std::optional<ApprovalDecision> verdict,
           std::vector<std::string>* log)
      : name_(std::move(name)), automatic_(automatic), on_request_(on_request), verdict_(std::move(verdict)), log_(log) {}

  bool automatic() const override { return automatic_; }
  bool on_request() const override { return on_request_; }
  std::optional<ApprovalDecision> review(const ExtensionContext&, const ApprovalRequest&) override {
    log_->push_back(name_);
    return verdict_;
  }

 private:
  std::string name_;
  bool automatic_;
  bool on_request_;
  std::optional<ApprovalDecision> verdict_;
  // Points into the test's own vector, which outlives the reviewers.
  std::vector<std::string>* log_;
};

protocol::ToolCall call_of(std::string name) {
  return protocol::ToolCall{.id = protocol::ToolCallId("call-1"), .name = std::move(name), .arguments = {}};
}

ExtensionContext fresh_context() {
  return ExtensionContext(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
}

TEST(ExtensionRegistry, EmptyBuilderGivesSixEmptyLists) {
  const ExtensionRegistry registry = ExtensionRegistryBuilder().build();
  EXPECT_TRUE(registry.tool_contributors().empty());
  EXPECT_TRUE(registry.context_contributors().empty());
  EXPECT_TRUE(registry.turn_lifecycle().empty());
  EXPECT_TRUE(registry.tool_lifecycle().empty());
  EXPECT_TRUE(registry.approval_reviewers().empty());
  EXPECT_TRUE(registry.gates().empty());
  // With no gates, check_gates lets every call through.
  EXPECT_FALSE(registry.check_gates(fresh_context(), call_of("bash")));
}

TEST(ExtensionRegistry, SameContributorTwiceIsConsultedTwice) {
  auto tools = std::make_shared<CountingTools>();
  ExtensionRegistryBuilder builder;
  builder.add_tool_contributor(tools);
  // The same pointer added twice gives two entries, so one call through the list reaches the
  // contributor twice.
  builder.add_tool_contributor(tools);
  const auto registry = std::move(builder).build();
  const auto ctx = fresh_context();
  for (const auto& contributor : registry.tool_contributors()) contributor->tools(ctx);
  EXPECT_EQ(tools->calls, 2);
}

TEST(ExtensionRegistry, CopiesShareContributorsAndGates) {
  auto tools = std::make_shared<CountingTools>();
  ExtensionRegistryBuilder builder;
  builder.add_tool_contributor(tools);
  builder.add_gate([](const protocol::ToolCall& call) -> std::optional<std::string> {
    if (call.name == "bash_unsandboxed") return "the sandbox is read-only";
    return std::nullopt;
  });
  const auto registry = std::move(builder).build();
  {
    const ExtensionRegistry copy = registry;
    // Copies share the gate list itself, so both return the same address.
    EXPECT_EQ(&copy.gates(), &registry.gates());
    EXPECT_EQ(copy.tool_contributors().front(), tools);
  }
  // The copy is gone; what it shared still works through the original.
  EXPECT_EQ(registry.check_gates(fresh_context(), call_of("bash_unsandboxed")), "the sandbox is read-only");
  EXPECT_FALSE(registry.check_gates(fresh_context(), call_of("read_file")));
  registry.tool_contributors().front()->tools(fresh_context());
  // The copy and the original hold the same contributor, so this single call is the only one
  // counted.
  EXPECT_EQ(tools->calls, 1);
}

TEST(ExtensionRegistry, FirstRefusingGateWins) {
  std::vector<std::string> consulted;
  ExtensionRegistryBuilder builder;
  for (std::string name : {"credentials", "read-only", "plan"}) {
    builder.add_gate([name, &consulted](const protocol::ToolCall&) -> std::optional<std::string> {
      consulted.push_back(name);
      if (name == "read-only") return "refused by " + name;
      return std::nullopt;
    });
  }
  const auto registry = std::move(builder).build();
  EXPECT_EQ(registry.check_gates(fresh_context(), call_of("write_file")), "refused by read-only");
  // The "plan" gate comes after the refusing gate, so it is never consulted.
  EXPECT_EQ(consulted, (std::vector<std::string>{"credentials", "read-only"}));
}

TEST(ContextContributor, DefaultsContributeNothing) {
  DefaultContext contributor;
  const auto ctx = fresh_context();
  // Both context hooks return an empty list unless overridden.
  EXPECT_TRUE(contributor.contribute_step_context(ctx).empty());
  EXPECT_TRUE(contributor.contribute_turn_context(ctx).empty());
}

// The reviewers asked for each case, from one registry holding a plan-mode
// style reviewer (automatic, wants requests), a guardian (automatic, only
// when asked for) and the front end (asks a person).
TEST(ApprovalReview, CaseChoosesReviewersInRegistrationOrder) {
  std::vector<std::string> log;
  ExtensionRegistryBuilder builder;
  builder.add_approval_reviewer(std::make_shared<Reviewer>("plan", true, true, std::nullopt, &log));
  builder.add_approval_reviewer(std::make_shared<Reviewer>("guardian", true, false, std::nullopt, &log));
  builder.add_approval_reviewer(std::make_shared<Reviewer>("person", false, true, std::nullopt, &log));
  const auto registry = std::move(builder).build();

  struct Case {
    bool needs_person, policy_is_auto, outside_sandbox;
    std::vector<std::string> asked;
  };
  // Precedence is needs_person, then the auto policy, then outside_sandbox. With every flag false,
  // the case is Ordinary: "plan" and "person" want requests, and "guardian" does not.
  const std::vector<Case> cases = {
      {true, true, true, {"person"}},               // a person's answer beats everything
      {false, true, true, {"plan", "guardian"}},    // auto: only reviewers that decide themselves
      {false, false, true, {"person"}},             // outside the sandbox: a person
      {false, false, false, {"plan", "person"}},    // ordinary: those that want requests
  };
  const auto ctx = fresh_context();
  const ApprovalRequest request{.call = call_of("bash"), .reason = "runs a command", .evidence = std::nullopt};
  for (const auto& c : cases) {
    log.clear();
    const auto chosen = choose_reviewers(registry, review_case(c.needs_person, c.policy_is_auto, c.outside_sandbox));
    // Every reviewer here abstains, so the result is always nothing and the log alone shows who
    // was asked.
    EXPECT_FALSE(ask_reviewers(chosen, ctx, request));  // everyone abstains
    EXPECT_EQ(log, c.asked);
  }
}

TEST(ApprovalReview, FirstVerdictSettlesTheRequest) {
  std::vector<std::string> log;
  // Chosen directly, without a registry, so each test controls the exact order in which
  // ask_reviewers asks them.
  std::vector<std::shared_ptr<ApprovalReviewContributor>> chosen = {
      std::make_shared<Reviewer>("abstains", false, true, std::nullopt, &log),
      std::make_shared<Reviewer>("denies", false, true, ApprovalDecision::deny("no"), &log),
      std::make_shared<Reviewer>("never asked", false, true, ApprovalDecision::allow(), &log),
  };
  const ApprovalRequest request{.call = call_of("edit"), .reason = "modifies files", .evidence = std::nullopt};
  const auto decision = ask_reviewers(chosen, fresh_context(), request);
  ASSERT_TRUE(decision);
  ASSERT_TRUE(std::holds_alternative<ApprovalDecision::Deny>(decision->verdict));
  EXPECT_EQ(std::get<ApprovalDecision::Deny>(decision->verdict).reason, "no");
  // Deny is the third alternative (index 2), and allows() is true only for the first two.
  EXPECT_FALSE(decision->allows());
  // The reviewer after the denial never ran.
  EXPECT_EQ(log, (std::vector<std::string>{"abstains", "denies"}));
}

TEST(ApprovalReview, DecisionTexts) {
  EXPECT_EQ(approval_note_text("only in src/"), "The person approved this and added:\n\nonly in src/");
  EXPECT_EQ(denied_text("not now"), "Denied: not now");
  EXPECT_EQ(nobody_to_ask_text("bash_unsandboxed"), "bash_unsandboxed needs approval and there is nobody to ask");
  // AllowForSession is index 1, so it allows; DenyAndStop is index 3, so it does not.
  EXPECT_TRUE(ApprovalDecision::allow_for_session().allows());
  EXPECT_FALSE(ApprovalDecision::deny_and_stop("stop").allows());
}

}  // namespace
}  // namespace vesk::plugin_api
