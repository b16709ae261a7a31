/*
 * Tests compose_with_store on a temporary home with an in-memory credential store, checking which
 * routes and sign-ins a composition gets, how declarations replace built-in vendors, what context
 * failures carry, and how many tool contributors and gates the route, plan setup and scheduled
 * prompts add. Each test changes the fixture's config_ and then calls compose, which reads the
 * settings afresh from it, so a change counts only for the compositions made after it.
 */
#include "cli/composed.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/test_store.hpp"
#include "plugin-api/context.hpp"
#include "tool/dynamic.hpp"

#include "tests/support/temp_dir.hpp"

namespace vesk::cli {
namespace {

using config_types::ProviderDeclaration;
using ::testing::ElementsAre;

class Composition : public ::testing::Test {
 protected:
  // Home and workspace are both the temporary directory, so plugins, skills, caches and the
  // credentials path all resolve inside it.
  void SetUp() override {
    auto home = paths::AbsPath::try_from(dir_.string());
    auto config = config::Config::from_layers({*home, *home}, {}, std::nullopt);
    ASSERT_TRUE(config) << config.error().message();
    config_ = std::move(*config);
    // Set once here; ComposeSettings::from copies the sandbox policy on every compose call, so
    // every composition in a test gets it.
    config_->sandbox.mode = config_types::SandboxMode::danger_full_access;
  }

  // Approvals are always null here; an empty route means no provider is looked up, so no web
  // search is installed.
  Result<Composed> compose(std::vector<ProviderDeclaration> declarations, std::string route = "",
                           std::optional<PlanSetup> plan = std::nullopt) {
    // Kept in step with the declarations passed, so the config and the argument never disagree.
    config_->providers = declarations;
    return compose_with_store(*config_, declarations, ComposeSettings::from(*config_), nullptr, std::move(plan), route,
                              store_);
  }

  // The expected lists below depend on the order the provider registry iterates in.
  static std::vector<std::string> routes(const Composed& composed) {
    std::vector<std::string> out;
    for (const auto& [route, provider] : composed.providers) out.push_back(route);
    return out;
  }
  // auth is a std::map, so the keys come out sorted, e.g. "codex", "codex/work", "zozi".
  static std::vector<std::string> sign_ins(const Composed& composed) {
    std::vector<std::string> out;
    for (const auto& [key, auth] : composed.auth) out.push_back(key);
    return out;
  }

  test_support::TempDir tmp_{"vesk-compose"};
  std::filesystem::path dir_ = tmp_.path();
  std::optional<config::Config> config_;
  std::shared_ptr<testing::MapStore> store_ = std::make_shared<testing::MapStore>();
};

// With no kind, a declaration named like a built-in vendor takes that vendor's kind and replaces
// it.
ProviderDeclaration declared(std::string name, std::optional<std::string> kind = std::nullopt) {
  ProviderDeclaration d;
  d.name = std::move(name);
  d.kind = std::move(kind);
  return d;
}

// Codex and zozi are the only vendor kinds, so they alone get sign-ins; anthropic and ollama name
// no auth key and unknown routes find no provider, so auth_for returns null for all three; no
// PlanSetup leaves plan_flag null.
TEST_F(Composition, WithoutDeclarationsTheFourVendorsAndTwoSignInsExist) {
  auto composed = compose({});
  ASSERT_TRUE(composed) << composed.error().report();
  EXPECT_THAT(routes(*composed), ElementsAre("anthropic", "codex", "ollama", "zozi"));
  EXPECT_THAT(sign_ins(*composed), ElementsAre("codex", "zozi"));
  EXPECT_EQ(composed->auth_for("zozi"), composed->auth.at("zozi"));
  EXPECT_EQ(composed->auth_for("anthropic"), nullptr);
  EXPECT_EQ(composed->auth_for("ollama"), nullptr);
  EXPECT_EQ(composed->auth_for("nowhere"), nullptr);
  EXPECT_EQ(composed->plan_flag, nullptr);
}

TEST_F(Composition, DeclarationsReplaceVendorsAndShareSignInsByKey) {
  // Declared without a kind, it replaces the built-in zozi, which is why its base_url shows
  // through.
  auto zozi = declared("zozi");
  zozi.base_url = "http://127.0.0.1:9/v1";
  auto work = declared("codex-work", "codex");
  work.account = "work";
  // No account, so it shares the built-in codex key; add_sign_ins skips it and auth_for gives the
  // same pointer.
  auto again = declared("codex-again", "codex");
  auto composed = compose({zozi, work, again});
  ASSERT_TRUE(composed) << composed.error().report();
  EXPECT_EQ((*composed->providers.get("zozi"))->info().base_url, "http://127.0.0.1:9/v1");
  EXPECT_THAT(sign_ins(*composed), ElementsAre("codex", "codex/work", "zozi"));
  EXPECT_EQ(composed->auth_for("codex-again"), composed->auth_for("codex"));
  EXPECT_EQ(composed->auth_for("codex-work"), composed->auth.at("codex/work"));

  // A zozi route of another kind makes no zozi sign-in.
  auto endpoint = declared("zozi", "openai-compatible");
  endpoint.base_url = "http://127.0.0.1:9/v1";
  auto replaced = compose({endpoint});
  ASSERT_TRUE(replaced) << replaced.error().report();
  EXPECT_THAT(sign_ins(*replaced), ElementsAre("codex"));
  EXPECT_EQ(replaced->auth_for("zozi"), nullptr);
}

TEST_F(Composition, FailuresNameWhatWasBeingComposed) {
  // Kinds are matched exactly: "Zozi" is unknown and the vendor error carries no added context.
  auto misspelled = compose({declared("mine", "Zozi")});
  ASSERT_FALSE(misspelled);
  EXPECT_EQ(misspelled.error().message(),
            "provider `mine`: unknown kind `Zozi` (known: zozi, codex, anthropic, ollama, openai-compatible)");

  auto hyphen = declared("anthropic");
  hyphen.env_key = "MY-KEY";
  auto bad_name = compose({hyphen});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "the anthropic credential name");
  EXPECT_THAT(bad_name.error().causes(), ElementsAre(::testing::HasSubstr("MY-KEY")));

  // A guardian selecting an unregistered provider fails in install_reviewers, which adds this
  // context.
  config_->guardian.selection = config_types::ModelSelection{"nowhere", "m"};
  auto guardian = compose({});
  ASSERT_FALSE(guardian);
  EXPECT_EQ(guardian.error().message(), "configuring the guardian reviewer");
}

TEST_F(Composition, WebSearchAndPlanModeFollowTheRouteAndThePlanSetup) {
  // No route, or an unknown one: no search tool and no failure.
  for (const char* route : {"", "nowhere"}) {
    auto composed = compose({}, route);
    ASSERT_TRUE(composed) << route;
    // The built-in tools, the subagent tools and the task tools.
    EXPECT_EQ(composed->extensions.tool_contributors().size(), 3u) << route;
    EXPECT_TRUE(composed->background && composed->subagents) << route;
  }
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // Both compositions use the anthropic route, so any search tool counts on both sides and the
  // difference is plan mode alone.
  auto unplanned = compose({}, "anthropic");
  auto planned = compose({}, "anthropic", PlanSetup::for_session(dir_, flag, true));
  ASSERT_TRUE(planned && unplanned);
  EXPECT_EQ(planned->plan_flag, flag);
  // Plan mode adds its tools, its reminders, its reviewer and its gate.
  EXPECT_EQ(planned->extensions.tool_contributors().size(), unplanned->extensions.tool_contributors().size() + 1);
  EXPECT_EQ(planned->extensions.gates().size(), unplanned->extensions.gates().size() + 1);
  // for_session only appends "plans" to the home it is given.
  EXPECT_EQ(PlanSetup::for_session(dir_, flag, true).plans, dir_ / "plans");
}

// Only a front end that fires loops is given them: the tool right after the
// built-in ones, and the loops as the task tools' third source.
// The front ends list the same enabled skills, in the same order, as the
// skills index gives the model.
TEST_F(Composition, TheFrontEndsGetTheEnabledSkillsInOrder) {
  for (const char* file : {"plugins/beta/skills/b.md", "plugins/alpha/skills/z.md", "plugins/alpha/skills/a.md",
                           "plugins/alpha/skills/off.md"}) {
    std::filesystem::create_directories((dir_ / file).parent_path());
    std::ofstream(dir_ / file) << "---\ndescription: a skill\n---\n";
  }
  // The expectation below shows that alpha:off is left out under this selection.
  auto selection = config_types::SkillSelection::make({"alpha:off"});
  ASSERT_TRUE(selection);
  config_->skills = *selection;
  auto composed = compose({});
  ASSERT_TRUE(composed) << composed.error().report();
  // Ordered by plugin, then by skill name, not by the order the files were written.
  EXPECT_THAT(composed->skills, ElementsAre("alpha:a", "alpha:z", "beta:b"));
}

TEST_F(Composition, ScheduledPromptsComeWithTheFrontEndThatFiresThem) {
  ComposeSettings settings = ComposeSettings::from(*config_);
  // Set by hand because ComposeSettings::from never turns it on.
  settings.fires_schedules = true;
  auto composed = compose_with_store(*config_, {}, settings, nullptr, std::nullopt, "", store_);
  ASSERT_TRUE(composed) << composed.error().report();
  ASSERT_TRUE(composed->schedules);
  const auto& contributors = composed->extensions.tool_contributors();
  // Built-in tools, scheduled prompts, subagents and tasks, in the order install_tools and
  // install_helpers run.
  ASSERT_EQ(contributors.size(), 4u);
  const plugin_api::ExtensionContext context(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
  auto tool_named = [&](std::string_view id) -> std::shared_ptr<tool::ToolDyn> {
    for (const auto& contributor : contributors) {
      for (auto& tool : contributor->tools(context)) {
        if (tool->id() == id) return tool;
      }
    }
    return nullptr;
  };
  // Index 1 holds because schedule::install runs right after tools::install.
  auto schedule_tools = contributors[1]->tools(context);
  ASSERT_EQ(schedule_tools.size(), 1u);
  EXPECT_EQ(schedule_tools[0]->id(), "schedule_prompt");

  tool::ToolCallContext call{std::nullopt, protocol::ToolCallId("c"), paths::AbsPath::from_bytes("/tmp").value(), {}};
  auto scheduled = schedule_tools[0]->call(call, support::JsonValue(nlohmann::ordered_json::parse(
                                                     R"({"interval":"10m","prompt":"look at the build"})")));
  ASSERT_TRUE(scheduled) << scheduled.error().message();
  auto listing = tool_named("list_tasks");
  ASSERT_TRUE(listing);
  auto listed = listing->call(call, support::JsonValue(nlohmann::ordered_json::object()));
  ASSERT_TRUE(listed) << listed.error().message();
  // The loop shows up because install_helpers hands the schedules to the task tools as their third
  // source.
  EXPECT_EQ((*listed->value)["tasks"].dump(),
            R"([{"task_id":"loop_1","kind":"loop","status":"running","description":"every 10m · look at the build"}])");

  // Without it: neither the tool nor the handle.
  auto plain = compose({});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->schedules);
  EXPECT_EQ(plain->extensions.tool_contributors().size(), 3u);
}

}  // namespace
}  // namespace vesk::cli
