/*
 * Tests session_builder and its helpers against a Composed built by hand: providers that only list
 * models, sign-ins with a fixed answer, and a credential store that counts its loads. Each test
 * registers routes with add, which also makes the newest route the selected one, then calls build
 * to run session_builder over the temporary directory. That directory serves as both configuration
 * layers and as the place remembered models are written, so a remember_model call is seen by the
 * next build. The tests cover the order in which a model is chosen, the credential checks and
 * their error texts, the settings the builder carries, apply_memory_dir, and route recipes made
 * through Routes.
 */
#include "cli/session_setup.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/session_routes.hpp"
#include "cli/test_store.hpp"
#include "auth-zozi/zozi_auth.hpp"
#include "config/remembered.hpp"
#include "credentials/layered.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::cli {
namespace {

using provider_api::ModelInfo;
using provider_api::ProviderError;

// A provider that only lists: from its cache, or on request.
class ListingProvider final : public provider_api::ModelProvider {
 public:
  explicit ListingProvider(provider_api::ProviderInfo info) : info_(std::move(info)) {}
  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, ProviderError> stream(provider_api::ModelRequest,
                                                                    support::CancelToken) override {
    // Only model listing is exercised here, so a stream request always fails.
    return std::unexpected(ProviderError::protocol("not in this test"));
  }
  // Each call is counted so a test can tell whether the builder fetched the list or made do with
  // the cached one.
  std::expected<std::vector<ModelInfo>, ProviderError> list_models(support::CancelToken) override {
    ++listings;
    return listed;
  }
  std::vector<ModelInfo> cached_models() const override { return cached; }

  std::vector<ModelInfo> cached;
  // The default is an empty list rather than an error; tests assign a list or an unexpected
  // ProviderError.
  std::expected<std::vector<ModelInfo>, ProviderError> listed = std::vector<ModelInfo>{};
  std::atomic<int> listings = 0;

 private:
  provider_api::ProviderInfo info_;
};

class SignIn final : public auth_api::AuthProvider {
 public:
  // Only has_usable_credential varies between instances; id and the other answers are fixed.
  explicit SignIn(bool usable) : usable_(usable) {}
  std::string_view id() const override { return "codex"; }
  bool has_usable_credential() const override { return usable_; }
  std::expected<auth_api::AuthHeaders, auth_api::AuthError> headers(support::CancelToken) const override {
    return auth_api::AuthHeaders{};
  }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }

 private:
  bool usable_;
};

// A ModelInfo with only its id set and every other field left at its default.
ModelInfo model(std::string id) {
  ModelInfo info;
  info.id = std::move(id);
  return info;
}

// A store that counts its loads, to show which checks ask it.
class CountingStore final : public credentials::CredentialStore {
 public:
  std::expected<std::optional<std::string>, credentials::StoreError> load(
      const credentials::CredentialRef& name) const override {
    // The load is counted before it is delegated, so a failing load still counts.
    ++loads;
    return inner.load(name);
  }
  std::expected<std::optional<credentials::CredentialOrigin>, credentials::StoreError> describe(
      const credentials::CredentialRef&) const override {
    // The origin of a credential is never reported.
    return std::nullopt;
  }
  std::expected<void, credentials::StoreError> save(const credentials::CredentialRef& n, std::string_view s) override {
    return inner.save(n, s);
  }
  std::expected<bool, credentials::StoreError> remove(const credentials::CredentialRef& n) override {
    return inner.remove(n);
  }
  testing::MapStore inner;
  mutable int loads = 0;
};

class SessionSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory is used for both paths given to from_layers, and remember_model
    // later writes under the same home_.
    home_ = *paths::AbsPath::try_from(dir_.string());
    auto config = config::Config::from_layers({*home_, *home_}, {}, std::nullopt);
    ASSERT_TRUE(config);
    config_ = std::move(*config);
    // The session reads credentials from the counting store, so a test can see whether a check
    // asked it; one test replaces it with a file-backed store.
    composed_.credentials = store_;
  }

  std::shared_ptr<ListingProvider> add(std::string route, std::optional<std::string> env_key = std::nullopt,
                                       std::optional<std::string> auth_key = std::nullopt) {
    provider_api::ProviderInfo info;
    info.route = route;
    info.env_key = std::move(env_key);
    info.auth_key = std::move(auth_key);
    auto provider = std::make_shared<ListingProvider>(std::move(info));
    EXPECT_TRUE(composed_.providers.register_provider(provider));
    // Every add moves the selection, so the route added last is the one build uses.
    config_->selection.provider = route;
    return provider;
  }
  Result<core::SessionBuilder> build() {
    // The temporary directory is the working directory and on_request the approval policy for
    // every build in these tests.
    return session_builder(dir_, *config_, composed_, config_types::ApprovalPolicy::on_request);
  }

  test_support::TempDir tmp_{"vesk-setup"};
  // Members initialise in declaration order, so dir_ must stay below tmp_ to read an existing
  // path.
  std::filesystem::path dir_ = tmp_.path();
  std::optional<paths::AbsPath> home_;
  std::optional<config::Config> config_;
  Composed composed_;
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
};

TEST_F(SessionSetup, TheModelComesFromConfigThenMemoryThenDeclarationThenTheList) {
  auto provider = add("local");
  provider->cached = {model("cached-first"), model("cached-second")};
  provider->listed = std::vector<ModelInfo>{model("listed")};

  // A cached list is enough: nothing is fetched.
  config_->selection.model = "   ";
  EXPECT_EQ(build()->config->model, "cached-first");
  EXPECT_EQ(provider->listings, 0);

  config_types::ProviderDeclaration declaration;
  declaration.name = "local";
  declaration.default_model = "declared";
  declaration.service_tier = config_types::ServiceTier::flex;
  config_->providers = {declaration};
  // A declaration whose name matches the route supplies both the default model and the service
  // tier.
  EXPECT_EQ(build()->config->model, "declared");
  EXPECT_EQ(build()->config->service_tier, config_types::ServiceTier::flex);

  // A model remembered for the route outranks the declaration's default.
  ASSERT_TRUE(config::remembered::remember_model(*home_, "local", "remembered"));
  EXPECT_EQ(build()->config->model, "remembered");

  config_->selection.model = " given ";
  // A model given in the configuration outranks everything else and is trimmed: " given " becomes
  // "given".
  EXPECT_EQ(build()->config->model, "given");
}

TEST_F(SessionSetup, WithoutAnyModelTheListIsAskedAndItsFailuresExplained) {
  auto provider = add("local");
  provider->listed = std::vector<ModelInfo>{model("a"), model("b")};
  // With no cache and no model set, the list is fetched and its first entry, "a", is taken.
  EXPECT_EQ(build()->config->model, "a");

  provider->listed = std::vector<ModelInfo>{};
  EXPECT_EQ(build().error().message(),
            "no model set and `local` publishes no model list — set `model` in config.toml or pass --model");
  // A transient listing failure is reported with this prefix followed by the provider's own error.
  provider->listed = std::unexpected(ProviderError::transient("connection refused"));
  EXPECT_THAT(build().error().message(),
              ::testing::StartsWith("no model set and `local` could not be asked for one: "));
}

TEST_F(SessionSetup, CredentialsAreCheckedBySignInOrByKeyNeverBoth) {
  config_->selection.model = "m";
  add("keyed", "KEYED_API_KEY");
  // A route with an env_key and no stored value fails, and the message names the variable.
  EXPECT_EQ(build().error().message(),
            "no KEYED_API_KEY stored for `keyed`; export it, or set it in the client's login");
  ASSERT_TRUE(store_->save(*credentials::CredentialRef::make("KEYED_API_KEY"), "secret"));
  EXPECT_TRUE(build());

  // The login hint names what `vesk login` takes, not the route.
  add("work", "OPENAI_API_KEY", "codex/work");
  composed_.auth["codex/work"] = std::make_shared<SignIn>(false);
  config_->selection.model = "m";
  // The load count is taken here so the checks below can show that neither a sign-in route nor a
  // route without a key asks the store.
  const int loads = store_->loads;
  EXPECT_EQ(build().error().message(), "not signed in to `work`; run `vesk login codex/work`");
  composed_.auth["codex/work"] = std::make_shared<SignIn>(true);
  EXPECT_TRUE(build());
  EXPECT_EQ(store_->loads, loads);

  // A route with neither key needs no credential at all.
  add("local");
  config_->selection.model = "m";
  EXPECT_TRUE(build());
  EXPECT_EQ(store_->loads, loads);
}

TEST_F(SessionSetup, ADamagedCredentialFileIsReportedNotTakenForAMissingKey) {
  config_->selection.model = "m";
  add("keyed", "KEYED_API_KEY");
  const std::filesystem::path file = dir_ / "credentials.json";
  // The credentials file is cut off in the middle of a value, so reading it fails instead of
  // finding no key.
  std::ofstream(file) << "{\n  \"KEYED_API_KEY\": \"sec";
  composed_.credentials = credentials::standard_store_with_mode(
      "vesk", *paths::AbsPath::try_from(file.string()), credentials::StoreMode::File);
  auto built = build();
  ASSERT_FALSE(built);
  // The report chains the failed read of the named variable with the store's own error, which
  // names the file.
  EXPECT_EQ(built.error().report(),
            "Error: reading KEYED_API_KEY from the credential store\n\nCaused by:\n    credential backend failure: " +
                file.string() + " is not a credential document: truncated\n");

  // A vendor sign-in over the same damaged file says so too, not "not signed in".
  add("zozi", "XAI_API_KEY", "zozi");
  // A sign-in built over the same damaged store makes the build fail with the store's error
  // instead of saying that nobody is signed in.
  composed_.auth["zozi"] = auth_zozi::make_zozi_auth(
      auth_zozi::ZoziAuthConfig::defaults(), auth_zozi::ZoziParts{composed_.credentials, *home_, credentials::Importer{}});
  auto signed_in = build();
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().report(),
            "Error: reading the credentials of `zozi`\n\nCaused by:\n    credential backend failure: " +
                file.string() + " is not a credential document: truncated\n");
}

TEST_F(SessionSetup, TheBuilderCarriesTheSessionsSettings) {
  add("local");
  config_->selection.model = "m";
  config_->instructions = "be brief";
  config_->reasoning_effort = protocol::ReasoningEffort::high;
  composed_.plan_flag = std::make_shared<std::atomic<bool>>(false);
  // The working directory "sub" is relative; the check on cwd below shows it is resolved against
  // the process's current directory, not dir_.
  auto builder = session_builder("sub", *config_, composed_, config_types::ApprovalPolicy::never);
  ASSERT_TRUE(builder) << builder.error().report();
  EXPECT_EQ(builder->config->provider_route, "local");
  EXPECT_EQ(builder->config->instructions, "be brief");
  EXPECT_EQ(builder->config->approval_policy, config_types::ApprovalPolicy::never);
  EXPECT_EQ(builder->config->reasoning_effort, protocol::ReasoningEffort::high);
  EXPECT_EQ(builder->plan_mode, composed_.plan_flag);
  EXPECT_EQ(builder->cwd->str(), (std::filesystem::current_path() / "sub").string());
  // session_builder sets no update sender.
  EXPECT_FALSE(builder->update_sender);
}

TEST_F(SessionSetup, AnUnknownRouteListsTheKnownOnes) {
  add("b-route");
  add("a-route");
  // The routes were added b then a, yet the error lists them sorted by name.
  EXPECT_EQ(provider_for(composed_, "nowhere").error().message(),
            "no provider is registered for route `nowhere`\n\navailable providers: a-route, b-route");
  config_->selection.provider = "nowhere";
  // session_builder passes on provider_for's message unchanged.
  EXPECT_EQ(build().error().message(), provider_for(composed_, "nowhere").error().message());
  EXPECT_TRUE(models_for(composed_, "nowhere").empty());
}

TEST_F(SessionSetup, MemoryDirectoryIsTakenAgainstTheProcessDirectory) {
  EXPECT_TRUE(apply_memory_dir(*config_, std::nullopt));
  EXPECT_TRUE(apply_memory_dir(*config_, std::string()));
  // Both an absent value and an empty string leave memory.dir unset.
  EXPECT_FALSE(config_->memory.dir);

  ASSERT_TRUE(apply_memory_dir(*config_, std::string("notes")));
  // A relative value resolves against the process's current directory, not dir_.
  EXPECT_EQ(config_->memory.dir->str(), (std::filesystem::current_path() / "notes").string());
  ASSERT_TRUE(apply_memory_dir(*config_, std::string("/abs/notes")));
  EXPECT_EQ(config_->memory.dir->str(), "/abs/notes");
  // A path that cannot be made into an AbsPath fails, and the error message is just the option's
  // name.
  auto bad = apply_memory_dir(*config_, std::string("/bad\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "--memory-dir");
}

TEST_F(SessionSetup, RouteRecipesStartFromTheOpeningConfigurationEachTime) {
  auto local = add("local");
  local->listed = std::vector<ModelInfo>{model("local-listed")};
  auto other = add("other");
  other->listed = std::vector<ModelInfo>{model("other-listed")};
  // The opening selection is route local with the model "pinned".
  config_->selection = {"local", "pinned"};
  // Routes gets its own shared copy of the composition.
  Routes routes(*config_, dir_, std::make_shared<const Composed>(composed_));

  auto given = routes.recipe("other", std::string("o-2"));
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->config->provider_route, "other");
  // A model given to recipe is taken as is, without being listed.
  EXPECT_EQ(given->config->model, "o-2");
  // No model: the set-up chooses, not the model the session opened with.
  auto chosen = routes.recipe("local", std::nullopt);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->config->model, "local-listed");
  EXPECT_EQ(routes.recipe("other", std::nullopt)->config->model, "other-listed");

  auto unknown = routes.recipe("nowhere", std::nullopt);
  ASSERT_FALSE(unknown);
  // An unknown route fails with an error that names the route.
  EXPECT_THAT(unknown.error(), ::testing::HasSubstr("nowhere"));
}

}  // namespace
}  // namespace vesk::cli
