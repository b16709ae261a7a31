/*
 * Tests approval and dispatch end to end through a small rig. The rig builds a registry from fake
 * tools and reviewers, derives a tool set from it, and dispatches calls with a shared approval
 * memory. The tests cover a full table of requirement against policy, the rule that a repository
 * may only tighten the person's policy, per-session allowances, denial when nobody can be asked,
 * unknown tools, time limits, and cancellation.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/config.hpp"
#include "core/dispatch.hpp"
#include "core/test_fakes.hpp"
#include "tests/support/threadless_child.hpp"

namespace vesk::core {
namespace {

using namespace testing;
using tool::ApprovalRequirement;
using tool::ToolKind;

// What one dispatch needs around it: a registry of these tools and
// reviewers (in order), a context, the tool set and the approval memory.
struct DispatchRig {
  // Members are initialized in declaration order, and `set` is built from `registry` and `ctx`,
  // which are declared before it; moving `set` above them would read them before they exist.
  DispatchRig(std::vector<std::shared_ptr<tool::ToolDyn>> tools,
              std::vector<std::shared_ptr<plugin_api::ApprovalReviewContributor>> reviewers = {})
      : registry(registry_of(std::move(tools), std::move(reviewers))), set(ToolSet::from_registry(registry, ctx)) {}

  // Each call uses id c1 and empty arguments. The rig's memory is shared, so an allowance given in
  // one call carries over to later calls on the same rig.
  DispatchOutcome call(const std::string& name, ApprovalPolicy policy, support::CancelToken cancel = {}) {
    DispatchEnv env{set, registry, ctx, root, memory, policy, std::move(cancel)};
    return dispatch({protocol::ToolCallId("c1"), name, nlohmann::ordered_json::object()}, env, std::nullopt);
  }

  static plugin_api::ExtensionRegistry registry_of(
      std::vector<std::shared_ptr<tool::ToolDyn>> tools,
      std::vector<std::shared_ptr<plugin_api::ApprovalReviewContributor>> reviewers) {
    auto contributor = std::make_shared<Tools>();
    contributor->list = std::move(tools);
    plugin_api::ExtensionRegistryBuilder b;
    b.add_tool_contributor(contributor);
    for (auto& reviewer : reviewers) b.add_approval_reviewer(std::move(reviewer));
    return std::move(b).build();
  }

  plugin_api::ExtensionContext ctx{protocol::SessionId::new_v7(), protocol::ThreadId::new_v7()};
  plugin_api::ExtensionRegistry registry;
  ToolSet set;
  ApprovalMemory memory;
  paths::AbsPath root = tmp_root();
};

// Every requirement under every policy, for a kind that asks (edit, command)
// and one that never does (read): whether a reviewer is asked and why.
TEST(Approval, MatrixOfRequirementAndPolicy) {
  using R = ApprovalRequirement;
  using P = ApprovalPolicy;
  struct Case {
    ToolKind kind;
    R requirement;
    P policy;
    std::optional<std::string> reason;  // none: runs without asking
  };
  const std::string edit = "modifies files", cmd = "runs a command", out = "runs a command outside the sandbox",
                    person = "needs a person's answer";
  std::vector<Case> cases;
  // Expands one kind and requirement into five cases, one per policy, in the column order shown
  // below.
  auto row = [&](ToolKind k, R r, std::array<std::optional<std::string>, 5> by_policy) {
    std::array<P, 5> policies = {P::on_request, P::accept_edits, P::auto_, P::on_failure, P::never};
    for (std::size_t i = 0; i < 5; ++i) cases.push_back({k, r, policies[i], by_policy[i]});
  };
  //                                on_request accept_edits auto    on_failure never
  row(ToolKind::Edit, R::ByPolicy, {edit, std::nullopt, edit, std::nullopt, std::nullopt});
  row(ToolKind::Edit, R::AutoAllowed, {edit, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  row(ToolKind::Execute, R::ByPolicy, {cmd, cmd, cmd, std::nullopt, std::nullopt});
  row(ToolKind::Execute, R::AutoAllowed, {cmd, cmd, std::nullopt, std::nullopt, std::nullopt});
  row(ToolKind::Network, R::ByPolicy,
      {"reaches the network", "reaches the network", "reaches the network", std::nullopt, std::nullopt});
  row(ToolKind::Execute, R::Never, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // Read and Other have no reason of their own, so nothing is asked under any policy.
  row(ToolKind::Read, R::ByPolicy, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  row(ToolKind::Other, R::ByPolicy, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // OutsideSandbox and NeedsPerson ask under every policy, never included.
  row(ToolKind::Execute, R::OutsideSandbox, {out, out, out, out, out});
  row(ToolKind::Read, R::NeedsPerson, {person, person, person, person, person});

  for (const auto& c : cases) {
    auto label = ::testing::Message() << "kind " << int(c.kind) << " requirement " << int(c.requirement)
                                      << " policy " << policy_name(c.policy);
    // A fresh tool and fresh reviewers for each case, so the ask and run counts start at zero.
    auto tool = std::make_shared<FakeTool>("t", c.kind, c.requirement);
    auto person_reviewer = std::make_shared<Reviewer>();
    auto guardian = std::make_shared<Reviewer>();
    guardian->automatic_ = true;
    DispatchRig rig({tool}, {person_reviewer, guardian});
    DispatchOutcome outcome = rig.call("t", c.policy);

    EXPECT_EQ(approval_reason(c.policy, tool::ToolCapabilities{{}, false, c.requirement, c.kind}), c.reason) << label;
    std::size_t asked = person_reviewer->asked.size() + guardian->asked.size();
    // Exactly one reviewer is asked when there is a reason, and none otherwise.
    EXPECT_EQ(asked, c.reason ? 1u : 0u) << label;
    if (c.reason) {
      // Auto policy goes to the automatic reviewer, except where a person must answer.
      bool to_guardian = c.policy == P::auto_ && c.requirement != R::NeedsPerson;
      auto& who = to_guardian ? guardian : person_reviewer;
      ASSERT_EQ(who->asked.size(), 1u) << label;
      EXPECT_EQ(who->asked[0].reason, *c.reason) << label;
    }
    // Every case ends with the tool run once, so a reviewer that is asked here lets the call
    // through.
    EXPECT_EQ(outcome.result.status, protocol::ToolStatus::Ok) << label;
    EXPECT_EQ(*tool->runs, 1) << label;
  }
}

// The configuration lets a repository choose a policy over the person's
// only where that policy asks before every call the person's asks before,
// by the table above: it may tighten the policy, never loosen it.
TEST(Approval, ARepositoryMayChooseOnlyAPolicyThatAsksWhereverThePersonsAsks) {
  using P = ApprovalPolicy;
  constexpr P kPolicies[] = {P::on_request, P::accept_edits, P::auto_, P::on_failure, P::never};
  // True when, for every kind and each policy-dependent requirement, `chosen` asks wherever `held`
  // asks.
  auto asks_wherever = [](P chosen, P held) {
    for (ToolKind kind : {ToolKind::Read, ToolKind::Search, ToolKind::Edit, ToolKind::Execute, ToolKind::Network,
                          ToolKind::Other}) {
      for (ApprovalRequirement r : {ApprovalRequirement::ByPolicy, ApprovalRequirement::AutoAllowed}) {
        const tool::ToolCapabilities caps{{}, false, r, kind};
        // For example, with held = on_request and chosen = never, an Edit call under ByPolicy asks
        // under the first but not the second, so the answer is false.
        if (approval_reason(held, caps) && !approval_reason(chosen, caps)) return false;
      }
    }
    return true;
  };
  auto layer = [](config::LayerSource source, P policy) {
    const std::string text = fmt::format("approval_policy = \"{}\"\n", config_types::config_word(policy));
    return *config::ConfigLayer::parse(std::move(source), text);
  };
  const auto abs = [](const char* p) { return *paths::AbsPath::from_bytes(p); };
  for (P held : kPolicies) {
    for (P chosen : kPolicies) {
      std::vector<config::ConfigLayer> layers;
      layers.push_back(layer(config::LayerSource::user(abs("/h/config.toml")), held));
      layers.push_back(layer(config::LayerSource::project(abs("/w/.vesk/config.toml")), chosen));
      // The merge must fail exactly when the project's policy would loosen the user's.
      const auto merged = config::Config::from_layers({abs("/h"), abs("/w")}, std::move(layers), "/home/ann");
      EXPECT_EQ(merged.has_value(), asks_wherever(chosen, held))
          << policy_name(chosen) << " over " << policy_name(held);
    }
  }
}

TEST(Approval, AllowForSessionCoversLaterCallsButNotOnesThatNeedAPerson) {
  auto tool = std::make_shared<FakeTool>("write_file", ToolKind::Edit);
  auto reviewer = std::make_shared<Reviewer>();
  // The reviewer allows the tool for the rest of the session, so the second call below is not put
  // to it.
  reviewer->decide = [](const plugin_api::ApprovalRequest&) { return plugin_api::ApprovalDecision::allow_for_session(); };
  DispatchRig rig({tool}, {reviewer});
  rig.call("write_file", ApprovalPolicy::on_request);
  rig.call("write_file", ApprovalPolicy::on_request);
  EXPECT_EQ(reviewer->asked.size(), 1u);
  tool->caps_.approval = ApprovalRequirement::NeedsPerson;
  // The session allowance does not cover a tool that now needs a person, so the reviewer is asked
  // again.
  rig.call("write_file", ApprovalPolicy::on_request);
  EXPECT_EQ(reviewer->asked.size(), 2u);
}

TEST(Approval, NobodyToAskDeniesTheCall) {
  auto tool = std::make_shared<FakeTool>("bash", ToolKind::Execute);
  auto person = std::make_shared<Reviewer>();  // not automatic: never fits the auto policy
  DispatchRig rig({tool}, {person});
  // Under auto, only an automatic reviewer fits; with none present, the call is denied and the
  // tool never runs.
  auto out = rig.call("bash", ApprovalPolicy::auto_);
  EXPECT_EQ(out.result.status, protocol::ToolStatus::Denied);
  EXPECT_EQ(out.result.content[0].get_if<protocol::ContentBlock::Text>()->text,
            "Denied: bash needs approval and there is nobody to ask");
  EXPECT_EQ(*tool->runs, 0);
}

TEST(Dispatch, UnknownToolListsTheSetInByteOrder) {
  DispatchRig rig({std::make_shared<FakeTool>("read_file", ToolKind::Read),
                   std::make_shared<FakeTool>("bash", ToolKind::Execute)});
  // The names are listed sorted by bytes, so bash comes before read_file.
  auto out = rig.call("bsh", ApprovalPolicy::never);
  EXPECT_EQ(out.result.status, protocol::ToolStatus::Error);
  EXPECT_EQ(out.result.content[0].get_if<protocol::ContentBlock::Text>()->text,
            "unknown tool `bsh`; available tools: bash, read_file");
}

TEST(Dispatch, ACallPastItsTimeLimitIsAbandonedAsCancelled) {
  auto tool = std::make_shared<FakeTool>("slow", ToolKind::Read);
  tool->caps_.timeout_ms = 50;
  // The body only polls for cancellation, so it ends only when the 50 ms limit cancels it.
  tool->body = [](const tool::ToolCallContext& ctx) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    while (!ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::unexpected(tool::ToolError::cancelled());
  };
  DispatchRig rig({tool});
  auto out = rig.call("slow", ApprovalPolicy::never);
  EXPECT_EQ(out.result.status, protocol::ToolStatus::Cancelled);
  EXPECT_EQ(out.result.content[0].get_if<protocol::ContentBlock::Text>()->text, "timed out after 50ms");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the abandoned call notice and end
}

// A timed call whose limit cannot be kept (the process may have no more
// threads) is answered with the reason, not by ending the program.
TEST(Dispatch, ATimedCallThatCannotBeTimedIsAnErrorResult) {
  // In the normal run, the test reruns itself in a child process that cannot start threads and
  // passes only if that child passes.
  if (!test_support::in_threadless_child()) {
    auto child = test_support::rerun_without_threads();
    EXPECT_TRUE(child.passed) << child.output;
    return;
  }
  auto tool = std::make_shared<FakeTool>("slow", ToolKind::Read);
  tool->caps_.timeout_ms = 50;
  DispatchRig rig({tool});
  auto out = rig.call("slow", ApprovalPolicy::never);
  EXPECT_EQ(out.result.status, protocol::ToolStatus::Error);
  EXPECT_EQ(out.result.content[0].get_if<protocol::ContentBlock::Text>()->text,
            "time_limit_unavailable: could not keep the time limit: Resource temporarily unavailable");
  // When the time limit cannot be set up, the tool is never started.
  EXPECT_EQ(*tool->runs, 0);
}

TEST(Dispatch, TheTurnsCancelReachesACallRunningUnderATimeLimit) {
  auto tool = std::make_shared<FakeTool>("slow", ToolKind::Read);
  // The limit is far off, so only the turn's cancel can end the call.
  tool->caps_.timeout_ms = 600000;
  std::atomic<bool> started{false};
  tool->body = [&](const tool::ToolCallContext& ctx) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    started = true;
    // Generous: only a call the cancel never reaches waits this long.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ctx.cancelled() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ctx.cancelled()) return tool::TypedToolOutput{"slow", tool::text_content("never cancelled"), {}};
    return std::unexpected(tool::ToolError::cancelled());
  };
  DispatchRig rig({tool});
  support::CancelSource turn;
  // The cancel is sent only after the body has started, so it reaches a call that is already
  // running under its time limit.
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    turn.cancel();
  });
  auto out = rig.call("slow", ApprovalPolicy::never, turn.token());
  canceller.join();
  EXPECT_EQ(out.result.status, protocol::ToolStatus::Cancelled);
  // "cancelled" rather than "timed out after …" shows that the turn's cancel ended the call, not
  // the time limit.
  EXPECT_EQ(out.result.content[0].get_if<protocol::ContentBlock::Text>()->text, "cancelled");
}

}  // namespace
}  // namespace vesk::core
