// What the keyed and keyless sign-ins say about their credential and answer
// to `vesk login` and `vesk logout`.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "api-key/api_key_auth.hpp"
#include "compose/vendors.hpp"
#include "credentials/env_store.hpp"

namespace vesk::compose {
namespace {

using auth_api::CredentialSnapshot;

// Calls login with a null UI, default options and a fresh cancel token, and returns its error
// text, or "" if it succeeded.
std::string login_error(const auth_api::AuthProvider& auth) {
  auto result = auth.login(nullptr, {}, support::CancelToken{});
  return result ? "" : result.error().message();
}

TEST(SignIns, KeyedAndKeylessEndpointsDescribeAndRefuseAsTheySay) {
  ::unsetenv("VESK_TEST_KEY");
  // The store reads the process environment at each call, as the unset and set checks below show.
  auto store = std::make_shared<credentials::EnvStore>();
  api_key::ApiKeyAuth keyed(*credentials::CredentialRef::make("VESK_TEST_KEY"), store, api_key::HeaderStyle::XApiKey);
  EXPECT_FALSE(keyed.has_usable_credential());
  EXPECT_EQ(keyed.headers({}).error().message(), "no credential configured for `VESK_TEST_KEY`");
  ::setenv("VESK_TEST_KEY", "k", 1);
  // Setting the variable after construction makes the key usable, so the key is looked up per call
  // rather than captured once.
  EXPECT_TRUE(keyed.has_usable_credential());
  // The source is "env", the value that marks an API key rather than a subscription.
  EXPECT_EQ(keyed.snapshot(), (CredentialSnapshot{{}, "VESK_TEST_KEY", "env", {}, {}}));
  EXPECT_EQ(login_error(keyed),
            "this endpoint authenticates with the `VESK_TEST_KEY` environment variable; export it rather than "
            "running `vesk login`");
  EXPECT_EQ(keyed.logout().error().message(), "nothing stored: unset `VESK_TEST_KEY` to remove this credential");
  EXPECT_TRUE(keyed.has_usable_credential());  // logout removed nothing
  ::unsetenv("VESK_TEST_KEY");

  // NoAuth needs nothing: it is always usable, login refuses, and logout succeeds.
  api_key::NoAuth keyless;
  EXPECT_EQ(keyless.snapshot(), (CredentialSnapshot{{}, "none", "none", {}, {}}));
  EXPECT_TRUE(keyless.has_usable_credential());
  EXPECT_EQ(login_error(keyless), "this endpoint needs no credentials");
  EXPECT_TRUE(keyless.logout());
}

}  // namespace
}  // namespace vesk::compose
