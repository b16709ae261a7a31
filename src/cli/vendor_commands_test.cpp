/*
 * Checks the vendor commands' reports against fakes. FakeSignIn answers with a set snapshot, a
 * usability flag and optional errors, and it counts calls and keeps the interface and options it
 * received. FixedListProvider answers every model listing with one fixed result. `with_sign_in`
 * and `model` build the compositions and model records fed to `vendor::login`, `logout` and
 * `models`, and each test compares the returned text or error report word for word.
 */
#include "cli/vendor_commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesk::cli {
namespace {

using auth_api::AuthError;
using auth_api::CredentialSnapshot;
using provider_api::ModelInfo;
using provider_api::ProviderError;
using protocol::ReasoningEffort;

// A sign-in that answers as told and remembers what it was asked.
class FakeSignIn final : public auth_api::AuthProvider {
 public:
  // Returned as is by `snapshot()`; tests set its source and account before calling the command.
  CredentialSnapshot shot;
  // Answer of `has_usable_credential()`; true makes logout report a credential it does not own.
  bool usable = false;
  // When set, `login` counts the call and then fails with this error.
  std::optional<AuthError> login_error;
  std::optional<AuthError> logout_error;
  // The counters and captures are mutable because the overridden methods are const but must still
  // record each call.
  mutable int logins = 0;
  mutable int logouts = 0;
  // The last options and interface passed to `login`, so tests can check they arrive unchanged.
  mutable std::optional<auth_api::LoginOptions> options;
  mutable std::shared_ptr<auth_api::LoginUi> ui;

  std::string_view id() const override { return "fake"; }
  CredentialSnapshot snapshot() const override { return shot; }
  bool has_usable_credential() const override { return usable; }
  std::expected<auth_api::AuthHeaders, AuthError> headers(support::CancelToken) const override { return {}; }
  std::expected<void, AuthError> login(std::shared_ptr<auth_api::LoginUi> given, auth_api::LoginOptions opts,
                                       support::CancelToken) const override {
    ++logins;
    ui = std::move(given);
    options = opts;
    if (login_error) return std::unexpected(*login_error);
    return {};
  }
  bool refresh_after_unauthorized(support::CancelToken) const override { return false; }
  std::expected<void, AuthError> logout() const override {
    ++logouts;
    if (logout_error) return std::unexpected(*logout_error);
    return {};
  }
};

class FixedListProvider final : public provider_api::ModelProvider {
 public:
  // Only the route is filled in; the tests register the provider and then look it up by that same
  // route.
  explicit FixedListProvider(std::string route, std::expected<std::vector<ModelInfo>, ProviderError> answer)
      : answer_(std::move(answer)) {
    info_.route = std::move(route);
  }
  const provider_api::ProviderInfo& info() const override { return info_; }
  std::expected<provider_api::ChunkStreamPtr, ProviderError> stream(provider_api::ModelRequest,
                                                                    support::CancelToken) override {
    // Streaming always fails; these tests only use listings.
    return std::unexpected(ProviderError::protocol("not here"));
  }
  // Every listing gets the same fixed answer, a model list or an error.
  std::expected<std::vector<ModelInfo>, ProviderError> list_models(support::CancelToken) override { return answer_; }

 private:
  provider_api::ProviderInfo info_;
  std::expected<std::vector<ModelInfo>, ProviderError> answer_;
};

// An interface that does nothing; the fake sign-in only stores it and never calls it.
class NullUi final : public auth_api::LoginUi {
 public:
  void open_browser(std::string_view) override {}
  void show_device_code(std::string_view, std::string_view) override {}
  void notice(std::string_view) override {}
};

// A composition with one sign-in under `key` and no providers.
Composed with_sign_in(const std::string& key, std::shared_ptr<FakeSignIn> sign_in) {
  Composed composed;
  composed.auth.emplace(key, std::move(sign_in));
  return composed;
}

// Every other field stays at its default, so the model prints no description, context or effort
// lines.
ModelInfo model(std::string id, std::string display_name) {
  ModelInfo info;
  info.id = std::move(id);
  info.display_name = std::move(display_name);
  return info;
}

TEST(Login, SignsInThroughTheGivenInterfaceAndReportsTheSnapshot) {
  struct Case {
    // This becomes the snapshot's account; when it is absent, no account line is printed.
    std::optional<std::string> principal;
    bool device_code;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"me@example.com", false, "Signed in to zozi via chatgpt.\n  account: me@example.com\n"},
      {std::nullopt, true, "Signed in to zozi via chatgpt.\n"},
      {"me\x1b[2J", false, "Signed in to zozi via chatgpt.\n  account: me\\x1b[2J\n"},
  };
  for (const auto& c : cases) {
    auto sign_in = std::make_shared<FakeSignIn>();
    sign_in->shot.source = "chatgpt";
    sign_in->shot.account = c.principal;
    const Composed composed = with_sign_in("zozi", sign_in);
    auto ui = std::make_shared<NullUi>();

    // No cancel token is given, so the declaration's default is used.
    auto report = vendor::login(LoginArgs{.vendor = "zozi", .device_code = c.device_code}, composed, ui);
    ASSERT_TRUE(report.has_value()) << report.error().report();
    EXPECT_EQ(*report, c.report);
    // Pointer equality shows that the interface reached the sign-in without being wrapped.
    EXPECT_EQ(sign_in->ui, ui);
    ASSERT_TRUE(sign_in->options.has_value());
    EXPECT_EQ(sign_in->options->device_code, c.device_code);
  }
}

TEST(Login, AndLogoutRefuseANameThatIsNoSignInExactly) {
  auto sign_in = std::make_shared<FakeSignIn>();
  const Composed composed = with_sign_in("zozi/work", sign_in);
  // Each name differs from the registered key by vendor, case, prefix or a trailing space.
  for (std::string name : {"anthropic", "zozi", "Zozi/work", "zozi/work "}) {
    auto in = vendor::login(LoginArgs{.vendor = name}, composed, std::make_shared<NullUi>());
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error().report(), "Error: unknown vendor `" + name + "`\n");
    auto out = vendor::logout(VendorArgs{.vendor = name}, composed);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().report(), "Error: unknown vendor `" + name + "`\n");
  }
  // A refused name never reaches the sign-in, for login or for logout.
  EXPECT_EQ(sign_in->logins, 0);
  EXPECT_EQ(sign_in->logouts, 0);
  // The exact key still works, so the refusals above come from the name alone.
  EXPECT_TRUE(vendor::login(LoginArgs{.vendor = "zozi/work"}, composed, std::make_shared<NullUi>()).has_value());
}

TEST(Login, AndLogoutPassTheSignInsFailureOnUnchanged) {
  const AuthError cancelled{AuthError::Cancelled{}};
  const AuthError storage{AuthError::Store{credentials::backend_error("disk full")}};
  auto sign_in = std::make_shared<FakeSignIn>();
  sign_in->login_error = cancelled;
  sign_in->logout_error = storage;
  const Composed composed = with_sign_in("codex", sign_in);

  auto in = vendor::login(LoginArgs{.vendor = "codex"}, composed, std::make_shared<NullUi>());
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().report(), "Error: the login flow was cancelled\n");

  auto out = vendor::logout(VendorArgs{.vendor = "codex"}, composed);
  ASSERT_FALSE(out.has_value());
  // The storage error's report keeps its cause chain, which shows it was passed on rather than
  // rewritten.
  EXPECT_EQ(out.error().report(),
            "Error: credential storage failed: credential backend failure: disk full\n\n"
            "Caused by:\n    credential backend failure: disk full\n");
}

TEST(Logout, SaysWhenACredentialItDoesNotOwnIsStillUsable) {
  auto sign_in = std::make_shared<FakeSignIn>();
  sign_in->shot.source = "env";
  const Composed composed = with_sign_in("zozi", sign_in);

  // With `usable` still false, logout gives the short message.
  auto signed_out = vendor::logout(VendorArgs{.vendor = "zozi"}, composed);
  ASSERT_TRUE(signed_out.has_value());
  EXPECT_EQ(*signed_out, "Signed out of zozi.\n");

  sign_in->usable = true;
  // Now the sign-in stays usable after logout, so the report names the snapshot's source.
  auto still_in = vendor::logout(VendorArgs{.vendor = "zozi"}, composed);
  ASSERT_TRUE(still_in.has_value());
  EXPECT_EQ(*still_in,
            "Removed vesk's stored credentials for zozi, but it is still signed in \n"
            "through a credential vesk does not own (env). vesk reads the \n"
            "codex and zozi CLIs' logins and never writes to their files \xE2\x80\x94 sign \n"
            "out with that tool to remove it.\n");
  // Both logouts reached the sign-in, including the one that left a usable credential.
  EXPECT_EQ(sign_in->logouts, 2);
}

TEST(Models, ListsEachModelWithWhatItKnows) {
  ModelInfo full = model("grok-5", "Grok 5");
  full.description = "The big one";
  full.context_window = 256000;
  full.reasoning_efforts = {ReasoningEffort::low, ReasoningEffort::high, ReasoningEffort::xhigh};
  full.default_reasoning_effort = ReasoningEffort::high;
  // Display name equal to the id, so no name line; only its efforts are printed.
  ModelInfo same_name = model("mini", "mini");
  same_name.reasoning_efforts = {ReasoningEffort::max, ReasoningEffort::ultra};
  // Its default is not among its efforts, so no "(default: …)" note appears.
  ModelInfo stray_default = model("odd", "odd");
  stray_default.reasoning_efforts = {ReasoningEffort::medium};
  stray_default.default_reasoning_effort = ReasoningEffort::low;
  ModelInfo bare = model("bare", "bare");
  bare.default_reasoning_effort = ReasoningEffort::low;  // no efforts: no effort line

  Composed composed;
  ASSERT_TRUE(composed.providers.register_provider(
      std::make_shared<FixedListProvider>("x", std::vector<ModelInfo>{full, same_name, stray_default, bare})));
  auto report = vendor::models(VendorArgs{.vendor = "x"}, composed);
  ASSERT_TRUE(report.has_value()) << report.error().report();
  EXPECT_EQ(*report,
            "grok-5\n"
            "  Grok 5\n"
            "  The big one\n"
            "  context: 256000 tokens\n"
            "  effort: low, high, xhigh (default: high)\n"
            "mini\n"
            "  effort: max, ultra\n"
            "odd\n"
            "  effort: medium\n"
            "bare\n");
}

TEST(Models, EmptyListsUnknownRoutesAndProviderFailures) {
  Composed composed;
  // An empty listing must produce the "does not publish" message, not an error.
  ASSERT_TRUE(composed.providers.register_provider(std::make_shared<FixedListProvider>("quiet", std::vector<ModelInfo>{})));
  ASSERT_TRUE(composed.providers.register_provider(
      std::make_shared<FixedListProvider>("broken", std::unexpected(ProviderError::transient("connection refused")))));
  // A sign-in of that name does not make it a route.
  composed.auth.emplace("zozi", std::make_shared<FakeSignIn>());

  auto quiet = vendor::models(VendorArgs{.vendor = "quiet"}, composed);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(*quiet, "quiet does not publish a model list.\n");

  // The name exists only as a sign-in, so looking up the provider fails.
  auto unknown = vendor::models(VendorArgs{.vendor = "zozi"}, composed);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().report(), "Error: no provider is registered for route `zozi`\n");

  auto broken = vendor::models(VendorArgs{.vendor = "broken"}, composed);
  ASSERT_FALSE(broken.has_value());
  // Messages are compared, so the provider's own failure must come through rather than the
  // empty-list text.
  EXPECT_EQ(broken.error().message(), ProviderError::transient("connection refused").message());
}

}  // namespace
}  // namespace vesk::cli
