#include "credentials/keychain.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "credentials/keyring_store.hpp"
#include "credentials/layered.hpp"
#include "credentials/test_env.hpp"

namespace vesk::credentials {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(SecretServiceKeychain, WithoutASessionBusItIsUnavailableAtOnce) {
  TempDir tmp;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
  EXPECT_FALSE(session_bus_present());
  const auto start = std::chrono::steady_clock::now();
  auto store = standard_store_with_mode("vesk", tmp.abs("credentials.json"), StoreMode::Auto);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(store->layer_names(), (std::vector<std::string>{"file", "env"}));
  EXPECT_EQ(secret_service_keychain()->read("vesk", "X").error(), KeychainFailure::no_storage_access);
}

// Needs a session bus with a Secret Service and an unlocked default
// collection; testdata/with_keyring.sh sets one up under dbus-run-session.
TEST(SecretServiceKeychain, StoresReadsAndRemovesThroughTheSessionBus) {
  if (::getenv("VESK_TEST_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "no keyring daemon for this run";
  auto keychain = secret_service_keychain();
  const std::string service = "vesk-test";
  ASSERT_TRUE(keychain->write(service, "ANSWER_KEY", "forty-two"));
  EXPECT_EQ(*keychain->read(service, "ANSWER_KEY"), "forty-two");
  ASSERT_TRUE(keychain->write(service, "ANSWER_KEY", "forty-three"));
  EXPECT_EQ(*keychain->read(service, "ANSWER_KEY"), "forty-three");
  EXPECT_TRUE(keychain->erase(service, "ANSWER_KEY"));
  EXPECT_EQ(keychain->read(service, "ANSWER_KEY").error(), KeychainFailure::no_entry);
  EXPECT_EQ(keychain->erase(service, "ANSWER_KEY").error(), KeychainFailure::no_entry);

  TempDir tmp;
  auto store = standard_store_with_mode(service, tmp.abs("credentials.json"), StoreMode::Auto, keychain);
  EXPECT_EQ(store->layer_names(), (std::vector<std::string>{"keyring", "file", "env"}));
  auto name = *CredentialRef::make("VESK_KEYRING_TEST");
  ASSERT_TRUE(store->save(name, "sk-kr"));
  EXPECT_EQ(*store->describe(name), (std::optional<CredentialOrigin>({"keyring", true})));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "credentials.json"));
  EXPECT_EQ(*store->remove(name), true);
  EXPECT_EQ(*store->load(name), std::nullopt);
}

}  // namespace
}  // namespace vesk::credentials
