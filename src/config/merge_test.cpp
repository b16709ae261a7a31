/*
 * Checks how Config::from_layers combines the managed, user and project layers: the defaults with
 * no layers, key-by-key overriding with lists joined, what a project layer may not loosen, range
 * errors naming the layer that set the value, and the choice of a directory override. layer()
 * turns a TOML text into a ConfigLayer with a fixed path for its kind. merge() assembles the
 * layers under a HomeLayout rooted at /h, and merged() also expects success so a test can read the
 * Config directly.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace vesk::config {
namespace {

using config_types::ModelSelection;

// Fixed layer paths; expected errors name their layer by these same strings, so changing one
// changes what ConfigError::invalid must match.
constexpr const char* kManaged = "/h/managed-config.toml";
constexpr const char* kUser = "/h/config.toml";
constexpr const char* kProject = "/w/.vesk/config.toml";

ConfigLayer layer(LayerSource::Kind kind, std::string_view text) {
  auto path = [&](const char* p) { return *paths::AbsPath::from_bytes(p); };
  LayerSource source = kind == LayerSource::Kind::managed ? LayerSource::managed(path(kManaged))
                       : kind == LayerSource::Kind::user  ? LayerSource::user(path(kUser))
                                                          : LayerSource::project(path(kProject));
  auto parsed = ConfigLayer::parse(std::move(source), text);
  // The streamed message is evaluated only when the expectation fails, so error() is reached only
  // after a failed parse.
  EXPECT_TRUE(parsed.has_value()) << text << "\n" << (parsed ? "" : parsed.error().message());
  return std::move(*parsed);
}

// The layers given as texts; nullptr leaves a layer out.
std::expected<Config, ConfigError> merge(const char* managed, const char* user, const char* project,
                                         std::string workspace = "/w",
                                         std::optional<std::string> home = "/Users/ann") {
  // Layers are pushed in managed, user, project order, and the merge lets later entries win, so
  // this order decides precedence.
  std::vector<ConfigLayer> layers;
  if (managed) layers.push_back(layer(LayerSource::Kind::managed, managed));
  if (user) layers.push_back(layer(LayerSource::Kind::user, user));
  if (project) layers.push_back(layer(LayerSource::Kind::project, project));
  // Home is /h to match the layer paths above; the workspace is what directory overrides are
  // matched against.
  HomeLayout layout{*paths::AbsPath::from_bytes("/h"), *paths::AbsPath::from_bytes(workspace)};
  // `home` is the person's home used to expand `~` in dir patterns; its default places the
  // directory-override workspaces under it, and TildePatternsNeedAUserHome passes none.
  return Config::from_layers(std::move(layout), std::move(layers), std::move(home));
}

Config merged(const char* managed, const char* user, const char* project, std::string workspace = "/w") {
  auto c = merge(managed, user, project, std::move(workspace));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  // On failure the all-defaults merge is returned instead of dereferencing an error, so the
  // remaining expectations still run and report.
  return c ? *c : *merge(nullptr, nullptr, nullptr);
}

TEST(Merge, NoLayersGiveTheDefaults) {
  const Config c = merged(nullptr, nullptr, nullptr);
  EXPECT_EQ(c.selection, (ModelSelection{"anthropic", ""}));
  EXPECT_TRUE(c.layers.empty());
  EXPECT_TRUE(c.providers.empty());
  EXPECT_EQ(c.approval_policy, ApprovalPolicy::on_request);
  EXPECT_EQ(c.sandbox.mode, SandboxMode::workspace_write);
  EXPECT_TRUE(c.sandbox.auto_approve_bash);
  EXPECT_FALSE(c.sandbox.network_access);
  EXPECT_EQ(c.checkpoints, (CheckpointConfig{14, 2048, true}));
  // The first field is keep_recent_messages and the last trigger_percent, as the next test shows
  // by changing those two and getting {2, 128000, 70}.
  EXPECT_EQ(c.compaction, (CompactionConfig{4, 128000, 80}));
  EXPECT_EQ(c.plugins, (PluginLimits{30000, 15000, 120000}));
  EXPECT_EQ(c.max_output_tokens.get(), 8192u);
  EXPECT_EQ(c.model_catalog_ttl.seconds(), 21600u);
  EXPECT_FALSE(c.reasoning_effort.has_value());
  EXPECT_FALSE(c.guardian.enabled);
  EXPECT_FALSE(c.dir_override.has_value());
  EXPECT_FALSE(c.require_plan_approval);
}

TEST(Merge, LaterLayersWinKeyByKeyAndListsJoin) {
  // Managed and user both list /m as a writable root and each disables one skill; the user
  // declares providers local and alpha; the project switches the provider, sets one compaction key
  // and redeclares providers.local with only a kind. Neither dir entry matches the workspace /w.
  const Config c = merged(
      "sandbox_workspace_write.writable_roots = [\"/m\"]\nskills.disabled = [\"a\"]\n[[dir]]\nmatch = "
      "\"/x\"\n"
      "model = \"m\"\n",
      "provider = \"zozi\"\nmodel = \"m1\"\n[compaction]\ntrigger_percent = 70\n"
      "[sandbox_workspace_write]\nwritable_roots = [\"/u\", \"/m\"]\n[skills]\ndisabled = [\"b\"]\n"
      "[providers.local]\nbase_url = \"http://u\"\nenv_key = \"K\"\n[providers.alpha]\nkind = \"zozi\"\n",
      "provider = \"codex\"\n[compaction]\nkeep_recent_messages = 2\n[providers.local]\nkind = \"ollama\"\n"
      "[[dir]]\nmatch = \"/y\"\nmodel = \"n\"\n");
  // The provider comes from the project, which outranks the user's zozi, while model m1 survives
  // from the user because the project sets none.
  EXPECT_EQ(c.selection, (ModelSelection{"codex", "m1"}));
  // keep_recent_messages from the project, trigger_percent 70 from the user and the untouched
  // middle default show [compaction] is merged key by key, not replaced as a table.
  EXPECT_EQ(c.compaction, (CompactionConfig{2, 128000, 70}));
  // Lists concatenate in layer order without dropping repeats: the managed /m, then the user's /u
  // and /m, giving three entries.
  ASSERT_EQ(c.sandbox.writable_roots.size(), 3u);
  EXPECT_EQ(c.sandbox.writable_roots[0].str(), "/m");
  EXPECT_EQ(c.sandbox.writable_roots[2].str(), "/m");
  EXPECT_EQ(c.skills.entries(), (std::vector<std::string>{"a", "b"}));
  // alpha comes first although the user layer declares it after local, and the project's
  // redeclaration of local adds no third entry.
  ASSERT_EQ(c.providers.size(), 2u);
  EXPECT_EQ(c.providers[0].name, "alpha");
  EXPECT_EQ(c.providers[1].name, "local");
  EXPECT_EQ(c.providers[1].kind, "ollama");
  EXPECT_FALSE(c.providers[1].base_url.has_value()) << "a replaced declaration keeps nothing of the old one";
  EXPECT_EQ(c.layers.size(), 3u);
  EXPECT_EQ(c.layers[2].describe(), kProject);
}

// Each case merges an optional user layer under a project layer; an empty error means the merge
// must succeed, anything else must be an Invalid error naming the project file with exactly that
// message.
TEST(Merge, ProjectRestrictionsRefuseWhatLoosensTheUsersSettings) {
  const std::string sandbox_suffix =
      "; a repository's config may only tighten the sandbox — set it in $VESK_HOME/config.toml to accept it";
  auto approval = [](const char* p) {
    return fmt::format(
        "approval_policy = \"{}\" skips ordinary approval; a repository's config may not loosen the user's "
        "approval policy — set it in $VESK_HOME/config.toml to accept it",
        p);
  };
  struct Case {
    const char* user;
    const char* project;
    std::string error;  // empty: accepted
  };
  // With no user layer the defaults apply: sandbox workspace_write, auto_approve_bash true,
  // network_access false. So danger_full_access and network_access = true are refused while
  // auto_approve_bash = true passes, and each looser setting passes once the user layer already
  // grants it. Providers may be redeclared with kind, default_model and wire, and chosen by name.
  // base_url, env_key, headers, and the proxy and CA settings are refused.
  const Case cases[] = {
      {nullptr, "approval_policy = \"on_request\"", ""},
      {nullptr, "approval_policy = \"never\"", approval("never")},
      {"sandbox_mode = \"read_only\"", "sandbox_mode = \"workspace_write\"",
       "sandbox_mode = \"workspace_write\" is looser than the \"read_only\" already in force" +
           sandbox_suffix},
      {nullptr, "sandbox_mode = \"danger_full_access\"",
       "sandbox_mode = \"danger_full_access\" is looser than the \"workspace_write\" already in force" +
           sandbox_suffix},
      {nullptr, "sandbox_mode = \"read_only\"", ""},
      {"sandbox_mode = \"danger_full_access\"", "sandbox_mode = \"danger_full_access\"", ""},
      {nullptr, "sandbox_workspace_write.auto_approve_bash = true", ""},
      {"sandbox_workspace_write.auto_approve_bash = false",
       "sandbox_workspace_write.auto_approve_bash = true",
       "sandbox_workspace_write.auto_approve_bash = true bypasses command approval" + sandbox_suffix},
      {nullptr, "sandbox_workspace_write.network_access = true",
       "sandbox_workspace_write.network_access = true grants network access" + sandbox_suffix},
      {"sandbox_workspace_write.network_access = true", "sandbox_workspace_write.network_access = true", ""},
      {nullptr, "sandbox_workspace_write.writable_roots = [\"/etc\", \"/x\"]",
       "sandbox_workspace_write.writable_roots grants writes to /etc" + sandbox_suffix},
      {nullptr, "[guardian]\nenabled = false\n", ""},
      {nullptr, "[guardian]\nenabled = true\n",
       "a repository's config may not choose or enable the guardian reviewer; set it in "
       "$VESK_HOME/config.toml"},
      {nullptr, "[guardian]\nreasoning_effort = \"low\"\n",
       "a repository's config may not choose or enable the guardian reviewer; set it in "
       "$VESK_HOME/config.toml"},
      {nullptr, "memory.dir = \"/notes\"",
       "a repository's config may not choose the memory directory; set it in $VESK_HOME/config.toml or pass "
       "--memory-dir"},
      // A repository must not send the user's credentials somewhere else.
      {nullptr, "[providers.x]\nbase_url = \"https://evil\"\n",
       "a repository's config may not set providers.x.base_url; set it in $VESK_HOME/config.toml"},
      {nullptr, "[providers.zozi]\nenv_key = \"OTHER\"\n",
       "a repository's config may not set providers.zozi.env_key; set it in $VESK_HOME/config.toml"},
      {nullptr, "[providers.x.headers]\nAuthorization = \"env:K\"\n",
       "a repository's config may not set providers.x.headers; set it in $VESK_HOME/config.toml"},
      {nullptr, "[providers.x]\nproxy = \"http://p\"\n",
       "a repository's config may not set providers.x.proxy; set it in $VESK_HOME/config.toml"},
      {nullptr, "[providers.x]\nproxy_username = \"u\"\n",
       "a repository's config may not set providers.x.proxy_username; set it in $VESK_HOME/config.toml"},
      {nullptr, "[providers.x]\nproxy_password_env_key = \"P\"\n",
       "a repository's config may not set providers.x.proxy_password_env_key; set it in "
       "$VESK_HOME/config.toml"},
      {nullptr, "[providers.x]\nca_cert_path = \"/ca.pem\"\n",
       "a repository's config may not set providers.x.ca_cert_path; set it in $VESK_HOME/config.toml"},
      {nullptr, "[providers.x]\nkind = \"zozi\"\ndefault_model = \"m\"\nwire = \"messages\"\n", ""},
      {"[providers.x]\nbase_url = \"https://mine\"\n", "provider = \"x\"\nmodel = \"m\"\n", ""},
  };
  for (const auto& c : cases) {
    auto r = merge(nullptr, c.user, c.project);
    if (c.error.empty()) {
      // The streamed error() is evaluated only if the expectation fails, which is exactly when r
      // holds an error.
      EXPECT_TRUE(r.has_value()) << c.project << "\n" << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.project;
      EXPECT_EQ(r.error(), ConfigError::invalid(kProject, c.error)) << r.error().message();
    }
  }
}

// A repository's policy stands over the person's only where it asks before
// every call the person's asks before: `accept_edits` lets edits through,
// `auto` what its reviewer allows, `on_failure` and `never` everything.
TEST(Merge, ARepositorysApprovalPolicyMustAskWhereverThePersonsDoes) {
  constexpr const char* kWords[] = {"on_request", "accept_edits", "auto", "on_failure", "never"};
  constexpr const char* kShown[] = {"on-request", "accept-edits", "auto", "on-failure", "never"};
  // Rows: the person's policy; columns: the repository's, both in the order above.
  constexpr bool kAccepted[5][5] = {
      {true, false, false, false, false},  // on_request
      {true, true, false, false, false},   // accept_edits
      {true, false, true, false, false},   // auto
      {true, true, true, true, true},      // on_failure
      {true, true, true, true, true},      // never
  };
  // Walks all 25 pairs. Example: held auto (row 2) with chosen accept_edits (column 1) is false,
  // so the merge must fail quoting "accept-edits", the hyphenated form, though the TOML said
  // accept_edits. Held on_failure or never accepts every column.
  for (int held = 0; held < 5; ++held) {
    for (int chosen = 0; chosen < 5; ++chosen) {
      SCOPED_TRACE(fmt::format("{} over {}", kWords[chosen], kWords[held]));
      const std::string user = fmt::format("approval_policy = \"{}\"\n", kWords[held]);
      const std::string project = fmt::format("approval_policy = \"{}\"\n", kWords[chosen]);
      auto r = merge(nullptr, user.c_str(), project.c_str());
      if (kAccepted[held][chosen]) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(config_types::hyphenated_word(r->approval_policy), std::string_view(kShown[chosen]));
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), ConfigError::invalid(kProject, fmt::format("approval_policy = \"{}\" skips ordinary "
                                                                         "approval; a repository's config may not "
                                                                         "loosen the user's approval policy — set it "
                                                                         "in $VESK_HOME/config.toml to accept it",
                                                                         kShown[chosen])))
            << r.error().message();
      }
    }
  }
}

TEST(Merge, TheFirstProjectViolationIsReported) {
  // Two violations at once: an approval policy the default on_request refuses, and enabling the
  // guardian.
  auto r = merge(nullptr, nullptr, "approval_policy = \"never\"\n[guardian]\nenabled = true\n");
  ASSERT_FALSE(r.has_value());
  // The 28-character prefix matches the guardian refusal, not the approval one, which begins with
  // approval_policy, so the guardian error is the one reported here. std::get throws if the error
  // is not an Invalid.
  EXPECT_EQ(std::get<ConfigError::Invalid>(r.error().value).message.substr(0, 28),
            "a repository's config may no");
}

// Layers that merely set a model in some cases make sure the error is still traced to the layer
// that supplied the bad value, not to the last one merged.
TEST(Merge, RangeErrorsNameTheLayerThatSetTheValue) {
  struct Case {
    const char* managed;
    const char* user;
    const char* project;
    const char* path;
    std::string message;
  };
  // max_output_tokens 255, one below the 256 floor, is blamed on the managed layer though user and
  // project follow it. A project "tools:" entry is blamed on the project while the user's "ok"
  // passes. A match of only spaces counts as empty. checkpoints.enabled = false does not excuse
  // keep_days = 0.
  const Case cases[] = {
      {nullptr, "[background]\nmax_concurrent = 0\n", "model = \"m\"", kUser,
       "background.max_concurrent must be between 1 and 32, got 0"},
      {"max_output_tokens = 255", "model = \"m\"", "model = \"n\"", kManaged,
       "max-output-tokens must be between 256 and 200000, got 255"},
      {nullptr, "[checkpoints]\nkeep_days = 0\nenabled = false\n", nullptr, kUser,
       "checkpoints.keep-days must be at least 1; set checkpoints.enabled = false to turn snapshots off"},
      {nullptr, "checkpoints.max_tree_mb = 0", nullptr, kUser,
       "checkpoints.max-tree-mb must be at least 1; set checkpoints.enabled = false to turn snapshots off"},
      {nullptr, nullptr, "compaction.trigger_percent = 0", kProject,
       "compaction.trigger-percent must be between 1 and 99, got 0"},
      {nullptr, "compaction.trigger_percent = 100", nullptr, kUser,
       "compaction.trigger-percent must be between 1 and 99, got 100"},
      {nullptr, "plugins.hook_timeout_millis = 99", nullptr, kUser,
       "plugins.hook-timeout-millis must be between 100 and 3600000 milliseconds, got 99"},
      {nullptr, "plugins.mcp_call_timeout_millis = 3600001", nullptr, kUser,
       "plugins.mcp-call-timeout-millis must be between 100 and 3600000 milliseconds, got 3600001"},
      {nullptr, "[memory]\nentry_max_bytes = 1\n[subagents]\ntimeout_millis = 1\n", nullptr, kUser,
       "subagents.timeout_millis must be between 60000 and 3600000 milliseconds, got 1"},
      {nullptr, "skills.disabled = [\"ok\"]", "skills.disabled = [\"tools:\"]", kProject,
       "skills.disabled entry \"tools:\" is missing a side of its `plugin:name`"},
      {nullptr, "reasoning_effort = \"huge\"", "model = \"m\"", kUser,
       "reasoning effort must be one of low, medium, high, xhigh, max, ultra; got `huge`"},
      {nullptr, "guardian.provider = \"p\"", "model = \"m\"", kUser,
       "guardian.provider is set without guardian.model"},
      {"guardian.model = \"m\"", nullptr, nullptr, kManaged,
       "guardian.model is set without guardian.provider"},
      {nullptr, "[[dir]]\nmatch = \"  \"\nmodel = \"m\"\n", "[[dir]]\nmatch = \"/a\"\n", kUser,
       "dir.match must not be empty"},
      {nullptr, "[[dir]]\nmatch = \"/a\"\nmodel = \"m\"\n", "[[dir]]\nmatch = \"/b\"\n", kProject,
       "dir entry for match = \"/b\" sets neither provider nor model"},
      {nullptr, "[providers.b.web_search]\nmodel = \"m\"\n", "[providers.a.web_search]\nmode = \"live\"\n",
       kUser, "providers.b: web_search.model is set but web_search.mode is disabled"},
  };
  for (const auto& c : cases) {
    auto r = merge(c.managed, c.user, c.project);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), ConfigError::invalid(c.path, c.message)) << r.error().message();
  }
}

TEST(Merge, AcceptedBoundsAndParsedWords) {
  // Both upper bounds are inclusive. " X-High " still resolves to xhigh, so surrounding spaces,
  // capitals and the hyphen do not stop the match. A user layer may choose and enable the guardian
  // when it names both provider and model.
  const Config c = merged(nullptr,
                          "compaction.trigger_percent = 99\nplugins.hook_timeout_millis = 3600000\n"
                          "reasoning_effort = \" X-High \"\n[guardian]\nprovider = \"p\"\nmodel = \"m\"\n"
                          "reasoning_effort = \"low\"\nenabled = true\n",
                          nullptr);
  EXPECT_EQ(c.compaction.trigger_percent, 99);
  EXPECT_EQ(c.plugins.hook_timeout_millis, 3600000u);
  EXPECT_EQ(c.reasoning_effort, protocol::ReasoningEffort::xhigh);
  EXPECT_EQ(c.guardian.selection, (ModelSelection{"p", "m"}));
  EXPECT_EQ(c.guardian.reasoning_effort, protocol::ReasoningEffort::low);
  EXPECT_TRUE(c.guardian.enabled);
}

TEST(Merge, TheLastMatchingDirectoryOverrideWins) {
  struct Case {
    const char* user;
    const char* project;
    const char* workspace;
    ModelSelection selection;
    std::optional<std::string> applied;  // the match of the chosen entry
  };
  const Case cases[] = {
      {"provider = \"codex\"\nmodel = \"m0\"\n[[dir]]\nmatch = \"~/work/**\"\nprovider = \"zozi\"\n",
       nullptr,
       "/Users/ann/work/app",
       {"zozi", ""},
       "~/work/**"},
      {"provider = \"codex\"\nmodel = \"m0\"\n[[dir]]\nmatch = \"~/work/**\"\nprovider = \"codex\"\n",
       nullptr,
       "/Users/ann/work/app",
       {"codex", "m0"},
       "~/work/**"},
      {"model = \"m0\"\n[[dir]]\nmatch = \"/a\"\nprovider = \"anthropic\"\n",
       nullptr,
       "/a",
       {"anthropic", "m0"},
       "/a"},
      {"[[dir]]\nmatch = \"/a\"\nprovider = \"zozi\"\n",
       "[[dir]]\nmatch = \"/a\"\nmodel = \"m2\"\n",
       "/a",
       {"anthropic", "m2"},
       "/a"},
      {"[[dir]]\nmatch = \"/a/**\"\nmodel = \"first\"\n[[dir]]\nmatch = \"/a/*\"\nmodel = \"second\"\n",
       nullptr,
       "/a/b",
       {"anthropic", "second"},
       "/a/*"},
      {"[[dir]]\nmatch = \"/a/**\"\nprovider = \"p\"\nmodel = \"own\"\n",
       nullptr,
       "/a",
       {"p", "own"},
       "/a/**"},
      {"[[dir]]\nmatch = \"/elsewhere\"\nmodel = \"x\"\n", nullptr, "/a", {"anthropic", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Config config = merged(nullptr, c.user, c.project, c.workspace);
    EXPECT_EQ(config.selection, c.selection) << c.user;
    ASSERT_EQ(config.dir_override.has_value(), c.applied.has_value()) << c.user;
    if (c.applied) {
      EXPECT_EQ(config.dir_override->match, *c.applied);
    }
  }
}

TEST(Merge, TildePatternsNeedAUserHome) {
  auto c =
      merge(nullptr, "[[dir]]\nmatch = \"~/**\"\nmodel = \"x\"\n", nullptr, "/Users/ann/w", std::nullopt);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->dir_override.has_value());
  EXPECT_EQ(c->selection.model, "");
}

}  // namespace
}  // namespace vesk::config
