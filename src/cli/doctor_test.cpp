/*
 * Tests vendor::doctor by handing it a hand-built Config and a Composed filled with test doubles,
 * then comparing the whole report text. FixedSignIn answers a fixed usability and source, InfoOnly
 * exposes only its ProviderInfo, and MapStore serves credentials from a map with one name set to
 * fail. The helpers abs, config_at and add build paths, configs and provider registrations, and
 * add must run before doctor, since the providers section lists only what is registered by then.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "cli/vendor_commands.hpp"

namespace vesk::cli {
namespace {

using auth_api::AuthError;
using credentials::CredentialRef;
using credentials::StoreError;
using provider_api::ProviderError;

// doctor reads only has_usable_credential and snapshot().source from a sign-in, so headers and
// refresh here return nothing useful.
class FixedSignIn final : public auth_api::AuthProvider {
 public:
  FixedSignIn(bool usable, std::string source) : usable_(usable), source_(std::move(source)) {}
  std::string_view id() const override { return "fixed"; }
  auth_api::CredentialSnapshot snapshot() const override {
    auth_api::CredentialSnapshot shot;
    shot.source = source_;
    return shot;
  }
  bool has_usable_credential() const override { return usable_; }
  std::expected<auth_api::AuthHeaders, AuthError> headers(support::CancelToken) const override { return {}; }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }

 private:
  bool usable_;
  std::string source_;
};

// Only info() matters to the report; stream always fails and list_models is empty because doctor
// never calls them.
class InfoOnly final : public provider_api::ModelProvider {
 public:
  explicit InfoOnly(provider_api::ProviderInfo info) : info_(std::move(info)) {}
  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, ProviderError> stream(provider_api::ModelRequest,
                                                                    support::CancelToken) override {
    return std::unexpected(ProviderError::protocol("not here"));
  }
  std::expected<std::vector<provider_api::ModelInfo>, ProviderError> list_models(support::CancelToken) override {
    return std::vector<provider_api::ModelInfo>{};
  }

 private:
  provider_api::ProviderInfo info_;
};

// Holds what it was given; one name is a broken entry.
class MapStore final : public credentials::CredentialStore {
 public:
  // Keyed by the credential name's text; a name absent here loads as nullopt, which route_status
  // reports as not configured.
  std::map<std::string, std::string> values;
  // load fails with a backend error for this name, which produces the "cannot be read" line.
  std::string failing;

  // The failing name is checked before the map, so a name that is also in values still fails.
  std::expected<std::optional<std::string>, StoreError> load(const CredentialRef& name) const override {
    if (name.str() == failing) return std::unexpected(credentials::backend_error("locked"));
    auto it = values.find(name.str());
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::optional<credentials::CredentialOrigin>, StoreError> describe(const CredentialRef&) const override {
    return std::nullopt;
  }
  std::expected<void, StoreError> save(const CredentialRef&, std::string_view) override { return {}; }
  std::expected<bool, StoreError> remove(const CredentialRef&) override { return false; }
};

// The result of try_from is dereferenced unchecked, so only absolute literals may be passed.
paths::AbsPath abs(const char* text) { return *paths::AbsPath::try_from(text); }

config::Config config_at(const char* workspace, const char* home) {
  // Only the layout is set; selection, memory and layers keep their defaults until each test fills
  // them.
  return config::Config{.layout = {.home = abs(home), .workspace = abs(workspace)}};
}

// As the expected reports show, an auth_key naming an entry in composed.auth sends route_status
// down the sign-in branch, and one naming no entry falls through to env_key. ASSERT_TRUE fails the
// test if a route is registered twice.
void add(Composed& composed, std::string route, std::optional<std::string> auth_key,
         std::optional<std::string> env_key) {
  provider_api::ProviderInfo info;
  info.route = std::move(route);
  info.auth_key = std::move(auth_key);
  info.env_key = std::move(env_key);
  ASSERT_TRUE(composed.providers.register_provider(std::make_shared<InfoOnly>(std::move(info))));
}

// Each route covers one branch of route_status. anthropic's key is in the store, so it is set.
// BAD-NAME is refused by CredentialRef::make. codex's key is absent. LOCKED_KEY hits the failing
// name. ollama has no env_key. orphan's sign-in is missing, so it falls back to OPENAI_API_KEY.
// work's sign-in is unusable, so the login hint names zozi/me. zozi is usable with source env.
TEST(Doctor, ReportsTheResolvedRunAndEveryRoutesCredentialStatus) {
  config::Config config = config_at("/work/project", "/home/me/.vesk");
  config.selection = {"work", "grok-5"};
  config.memory.dir = abs("/home/me/notes");
  config.layers = {config::LayerSource::user(abs("/home/me/.vesk/config.toml")),
                   config::LayerSource::described("managed preferences")};

  auto store = std::make_shared<MapStore>();
  store->values = {{"ANTHROPIC_API_KEY", "sk-secret"}};
  store->failing = "LOCKED_KEY";
  Composed composed;
  composed.credentials = store;
  // Two sign-ins, one usable and one not, reached through the routes' auth_key values below.
  composed.auth.emplace("zozi", std::make_shared<FixedSignIn>(true, "env"));
  composed.auth.emplace("zozi/me", std::make_shared<FixedSignIn>(false, ""));
  // Registered out of order; listed sorted.
  add(composed, "zozi", "zozi", "XAI_API_KEY");
  add(composed, "work", "zozi/me", "XAI_API_KEY");
  add(composed, "ollama", std::nullopt, std::nullopt);
  add(composed, "anthropic", std::nullopt, "ANTHROPIC_API_KEY");
  add(composed, "bad", std::nullopt, "BAD-NAME");
  add(composed, "codex", std::nullopt, "OPENAI_API_KEY");
  add(composed, "locked", std::nullopt, "LOCKED_KEY");
  add(composed, "orphan", "codex/gone", "OPENAI_API_KEY");  // its sign-in was never registered

  // The expected text lists routes sorted by name even though they were added out of order.
  const std::string report = vendor::doctor(config, composed);
  EXPECT_EQ(report,
            "workspace: /work/project\n"
            "home:      /home/me/.vesk\n"
            "model:     work / grok-5\n"
            "memory:    /home/me/notes\n"
            "\n"
            "config layers:\n"
            "  /home/me/.vesk/config.toml\n"
            "  managed preferences\n"
            "\n"
            "providers:\n"
            "  anthropic: ANTHROPIC_API_KEY is set\n"
            "  bad: `BAD-NAME` is not a usable credential name\n"
            "  codex: not configured \xE2\x80\x94 export OPENAI_API_KEY\n"
            "  locked: LOCKED_KEY cannot be read \xE2\x80\x94 credential backend failure: locked\n"
            "  ollama: no credentials required\n"
            "  orphan: not configured \xE2\x80\x94 export OPENAI_API_KEY\n"
            "  work: not signed in \xE2\x80\x94 run `vesk login zozi/me`\n"
            "  zozi: signed in (env)\n");
  // The stored key is checked for in the output, so a route reports whether a key is held, never
  // its value.
  EXPECT_EQ(report.find("sk-secret"), std::string::npos);
}

// With no layers the placeholder line appears, the empty model leaves a trailing space after the
// slash, and with no providers only the section header is printed.
TEST(Doctor, WithNothingConfiguredListsDefaultsAndNoMemoryLine) {
  config::Config config = config_at("/w", "/h");
  config.selection = {"ollama", ""};
  Composed composed;
  composed.credentials = std::make_shared<MapStore>();
  EXPECT_EQ(vendor::doctor(config, composed),
            "workspace: /w\n"
            "home:      /h\n"
            "model:     ollama / \n"
            "\n"
            "config layers:\n"
            "  (none; all defaults)\n"
            "\n"
            "providers:\n");
}

TEST(Doctor, AFailureToComposeOrToReadTheConfigurationIsALineOfTheReport) {
  config::Config config = config_at("/w", "/h");
  config.selection = {"ollama", "m"};
  config.memory.dir = abs("/notes");
  Composed composed;
  composed.credentials = std::make_shared<MapStore>();
  // one_line joins the message and its cause with ": ", as the expected sandbox line shows.
  composed.sandbox_failure = Error("cannot be enforced here", {"bwrap is missing"});
  add(composed, "ollama", std::nullopt, std::nullopt);
  EXPECT_EQ(vendor::doctor(config, composed),
            "workspace: /w\n"
            "home:      /h\n"
            "model:     ollama / m\n"
            "memory:    /notes\n"
            "sandbox:   cannot be set up \xE2\x80\x94 cannot be enforced here: bwrap is missing\n"
            "\n"
            "config layers:\n"
            "  (none; all defaults)\n"
            "\n"
            "providers:\n"
            "  ollama: no credentials required\n");

  // Without a configuration the selection, the layers and whether commands
  // need a sandbox are unknown; the built-in providers are still reported.
  const Error parse_error("/h/config.toml: parse error at line 1\n1 | x =\n  |    ^\n");
  // The failure overload prints the error's report first, trims a doubled trailing break so one
  // blank line precedes workspace, and omits the model, memory and sandbox lines.
  EXPECT_EQ(vendor::doctor(parse_error, vendor::Defaults{config, composed}),
            "Error: /h/config.toml: parse error at line 1\n"
            "1 | x =\n"
            "  |    ^\n"
            "\n"
            "workspace: /w\n"
            "home:      /h\n"
            "\n"
            "config layers:\n"
            "  (not read; see the error above)\n"
            "\n"
            "providers:\n"
            "  ollama: no credentials required\n");
}

}  // namespace
}  // namespace vesk::cli
