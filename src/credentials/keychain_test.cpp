#include "credentials/keychain.hpp"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "credentials/keyring_store.hpp"
#include "credentials/layered.hpp"
#include "credentials/test_env.hpp"

namespace vesk::credentials {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Whether this process has mapped a file whose name contains `name`.
bool mapped(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

void expect_unavailable(Keychain& keychain, const std::string& label) {
  EXPECT_EQ(keychain.read("vesk", "X").error(), KeychainFailure::no_storage_access) << label;
  EXPECT_EQ(keychain.write("vesk", "X", "v").error(), KeychainFailure::no_storage_access) << label;
  EXPECT_EQ(keychain.erase("vesk", "X").error(), KeychainFailure::no_storage_access) << label;
}

TEST(SecretServiceKeychain, WithoutASessionBusItIsUnavailableAtOnceAndLoadsNothing) {
  TempDir tmp;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
  EXPECT_FALSE(session_bus_present());
  const auto start = std::chrono::steady_clock::now();
  auto store = standard_store_with_mode("vesk", tmp.abs("credentials.json"), StoreMode::Auto);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(store->layer_names(), (std::vector<std::string>{"file", "env"}));
  expect_unavailable(*secret_service_keychain(), "no bus");
  // The bus is checked before the library is opened, so a headless run never
  // maps libsecret or glib.
  EXPECT_FALSE(mapped("libsecret"));
  EXPECT_FALSE(mapped("libglib"));
}

TEST(SecretServiceKeychain, ALibraryThatCannotBeUsedGivesTheSameUnavailableAnswer) {
  TempDir tmp;
  // An address that is not a plain socket path counts as a bus being there.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:abstract=vesk-test-no-such-bus");
  ASSERT_TRUE(session_bus_present());
  // One that does not exist, and one that loads but lacks the functions.
  for (const std::string library : {"libvesk-no-such-library.so.0", "libm.so.6"}) {
    auto keychain = secret_service_keychain(library);
    expect_unavailable(*keychain, library);
    auto store = standard_store_with_mode("vesk", tmp.abs("credentials.json"), StoreMode::Auto, keychain);
    EXPECT_EQ(store->layer_names(), (std::vector<std::string>{"file", "env"})) << library;
  }
}

TEST(KeyringNotice, WarnsOncePerReasonUntilTheKeychainAnswersAgain) {
  TempDir tmp;
  const auto notice = KeyringNotice::in_home(tmp.path());
  const std::filesystem::path marker = tmp.path() / "state" / "keyring-unavailable";
  struct Step {
    std::optional<KeychainFailure> failure;  // none: the keychain answered
    bool warned;
  };
  const std::vector<Step> steps = {
      {KeychainFailure::no_storage_access, true},  {KeychainFailure::no_storage_access, false},
      {KeychainFailure::platform, true},           {KeychainFailure::platform, false},
      {std::nullopt, false},                       {KeychainFailure::platform, true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].failure) {
      notice.available();
      EXPECT_FALSE(std::filesystem::exists(marker)) << i;
      continue;
    }
    EXPECT_EQ(notice.unavailable("vesk", *steps[i].failure), steps[i].warned) << i;
  }
  EXPECT_EQ(std::filesystem::status(marker).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(tmp.path() / "state").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Where no note can be kept, the warning is given every time.
  std::ofstream(tmp.path() / "plain-file") << "x";
  const auto unwritable = KeyringNotice::in_home(tmp.path() / "plain-file");
  EXPECT_TRUE(unwritable.unavailable("vesk", KeychainFailure::platform));
  EXPECT_TRUE(unwritable.unavailable("vesk", KeychainFailure::platform));
}

TEST(KeyringNotice, TheStandardStoreNotesItsProbeBesideTheCredentialsFile) {
  TempDir tmp;
  const std::filesystem::path marker = tmp.path() / "state" / "keyring-unavailable";
  auto keychain = std::make_shared<MemoryKeychain>();
  keychain->fail_with(KeychainFailure::no_storage_access);
  standard_store_with_mode("vesk", tmp.abs("credentials.json"), StoreMode::Auto, keychain);
  EXPECT_TRUE(std::filesystem::exists(marker));
  // The file mode never probes, so it leaves the note alone.
  standard_store_with_mode("vesk", tmp.abs("credentials.json"), StoreMode::File, keychain);
  EXPECT_TRUE(std::filesystem::exists(marker));
  keychain->fail_with(std::nullopt);
  standard_store_with_mode("vesk", tmp.abs("credentials.json"), StoreMode::Auto, keychain);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Needs a session bus with a Secret Service and an unlocked default
// collection; testdata/with_keyring.sh sets one up under dbus-run-session.
TEST(SecretServiceKeychain, StoresReadsAndRemovesThroughTheSessionBus) {
  if (::getenv("VESK_TEST_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "no keyring daemon for this run";
  auto keychain = secret_service_keychain();
  EXPECT_FALSE(mapped("libsecret"));  // opened by the first call, not before
  const std::string service = "vesk-test";
  ASSERT_TRUE(keychain->write(service, "ANSWER_KEY", "forty-two"));
  EXPECT_TRUE(mapped("libsecret"));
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
