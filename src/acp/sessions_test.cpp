/*
 * Tests how options are built from the selection and catalog, how apply refuses or applies values,
 * and how the registry replaces entries. Every entry shares one RecordingConversation, whose
 * calls() log lets each test check which setters ran and in what order. The ids helper flattens
 * the options to "id=current" strings so one matcher can check order and current values together.
 */
#include "acp/sessions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acp/fake_conversation_test_util.hpp"

namespace vesk::acp {
namespace {

using ::testing::ElementsAre;
using ReasoningEffort = protocol::ReasoningEffort;

provider_api::ModelInfo model(std::string id, std::vector<ReasoningEffort> efforts) {
  provider_api::ModelInfo info;
  info.id = id;
  info.display_name = "Model " + id;
  info.reasoning_efforts = std::move(efforts);
  return info;
}

struct SessionsFixture : ::testing::Test {
  std::shared_ptr<testing::RecordingConversation> conversation = std::make_shared<testing::RecordingConversation>();

  std::shared_ptr<Entry> entry(std::vector<provider_api::ModelInfo> models, Selected selected,
                               std::vector<SandboxMode> sandboxes = {SandboxMode::workspace_write, SandboxMode::read_only}) {
    // Only the receiver goes into the entry; the sender is dropped, and lifetime is null.
    auto [tx, rx] = support::channel<protocol::StopReason>();
    return std::make_shared<Entry>(conversation, "/w", std::move(models), std::move(sandboxes), std::move(selected),
                                   std::move(rx), nullptr);
  }

  static std::vector<std::string> ids(const std::vector<Choice>& options) {
    std::vector<std::string> out;
    for (const auto& o : options) out.push_back(o.id + "=" + o.current);
    return out;
  }
};

TEST_F(SessionsFixture, OptionsFollowTheSelectionAndTheCatalog) {
  Selected selected;
  selected.model = "a";
  selected.sandbox_mode = SandboxMode::read_only;
  selected.approval_policy = ApprovalPolicy::on_failure;
  // Model "a" lists low and xhigh, and "b" lists none. The selection has no effort, so the effort
  // picker reports "default".
  auto e = entry({model("a", {ReasoningEffort::low, ReasoningEffort::xhigh}), model("b", {})}, selected);
  const auto options = choices(*e);
  EXPECT_THAT(ids(options), ElementsAre("session_mode=default", "approval_policy=on-failure",
                                        "sandbox_mode=read_only", "model=a", "reasoning_effort=default"));
  // on-failure is reported but never offered.
  EXPECT_EQ(options[1].choices.size(), 4u);
  // The effort values are Auto, Low, Extra high, so the last label belongs to xhigh.
  EXPECT_EQ(options[4].choices.back().label, "Extra high");

  // No catalog: no model and no effort option; no sandbox mode: no sandbox option.
  auto bare = entry({}, Selected{});
  EXPECT_THAT(ids(choices(*bare)), ElementsAre("session_mode=default", "approval_policy=on-request"));
  // Without a catalog every model id is refused, including one that looks plausible.
  EXPECT_EQ(apply(*bare, "model", "a").error(), "not a model this session offers");
}

TEST_F(SessionsFixture, ApplyRefusesWhatTheSessionDoesNotOfferAndChangesNothing) {
  Selected selected;
  selected.model = "a";
  selected.sandbox_mode = SandboxMode::workspace_write;
  auto e = entry({model("a", {ReasoningEffort::high}), model("b", {})}, selected);
  struct Case {
    std::string option;
    std::optional<std::string> value;
    std::string refusal;
  };
  // Each case fails at a different check. "Plan" misses the exact match. "danger-full-access"
  // parses but is not among the fixture's two sandboxes. "low" parses, but model "a" offers only
  // high.
  const std::vector<Case> cases = {
      {"colour", "red", "no config option `colour`"},
      {"model", std::nullopt, "no model named"},
      {"model", "zz", "not a model this session offers"},
      {"session_mode", "Plan", "not a session mode this session offers"},
      {"sandbox_mode", "danger-full-access", "not a sandbox mode this session offers"},
      {"approval_policy", "sometimes", "not an approval mode this session offers"},
      {"reasoning_effort", "loud", "not a reasoning effort this session offers"},
      {"reasoning_effort", "low", "not a reasoning effort this model offers"},
      {"reasoning_effort", std::nullopt, "no reasoning effort named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto applied = apply(*e, c.option, c.value);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.refusal);
  }
  // Every refusal happens before any setter call, so the conversation log stays empty.
  EXPECT_TRUE(conversation->calls().empty());
}

TEST_F(SessionsFixture, ApplyCallsTheConversationThenUpdatesTheSelection) {
  Selected selected;
  selected.model = "a";
  selected.sandbox_mode = SandboxMode::workspace_write;
  selected.reasoning_effort = ReasoningEffort::xhigh;
  auto e = entry({model("a", {ReasoningEffort::xhigh}), model("b", {ReasoningEffort::low, ReasoningEffort::high}),
                  model("c", {})},
                 selected);
  // The effort parser accepts " XHIGH " despite the case and the surrounding spaces.
  ASSERT_TRUE(apply(*e, "reasoning_effort", " XHIGH "));
  ASSERT_TRUE(apply(*e, "sandbox_mode", "read-only"));
  ASSERT_TRUE(apply(*e, "approval_policy", "on-failure"));
  ASSERT_TRUE(apply(*e, "session_mode", "plan"));
  // A model without the selected effort drops it; one listing none keeps it.
  auto after = apply(*e, "model", "b");
  ASSERT_TRUE(after);
  EXPECT_THAT(ids(*after), ElementsAre("session_mode=plan", "approval_policy=on-failure", "sandbox_mode=read_only",
                                       "model=b", "reasoning_effort=default"));
  // The log records read_only as 1, on-failure as 3 and plan as 1. "effort none" follows "model b"
  // because b lists low and high but not xhigh.
  EXPECT_THAT(conversation->calls(), ElementsAre("effort xhigh", "sandbox 1", "policy 3", "mode 1", "model b",
                                                 "effort none"));

  // A refusal from the conversation is passed through as it is, and the selected sandbox stays
  // read_only.
  conversation->sandbox_refusal = "the sandbox cannot change now";
  EXPECT_EQ(apply(*e, "sandbox_mode", "workspace_write").error(), "the sandbox cannot change now");
  EXPECT_EQ(e->selected().sandbox_mode, SandboxMode::read_only);
}

TEST_F(SessionsFixture, EnrollingAnIdAgainReplacesTheEntry) {
  Sessions sessions;
  auto first = entry({}, Selected{});
  auto second = entry({}, Selected{});
  sessions.insert("s", first);
  sessions.insert("s", second);
  EXPECT_EQ(sessions.get("s"), second);
  // Lookup is case-sensitive, so "S" finds nothing.
  EXPECT_EQ(sessions.get("S"), nullptr);
  EXPECT_EQ(sessions.all().size(), 1u);
  // note_mode changes only the selection, and the first option is the session mode.
  EXPECT_EQ(note_mode(*second, SessionMode::plan).front().current, "plan");
}

}  // namespace
}  // namespace vesk::acp
