#include "credentials/layered.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "credentials/auth_file_error.hpp"
#include "credentials/env_store.hpp"
#include "credentials/file_store.hpp"
#include "credentials/keyring_store.hpp"
#include "credentials/test_env.hpp"

namespace vesk::credentials {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

using testing::ref;

class CountingKeychain final : public Keychain {
 public:
  std::expected<std::string, KeychainFailure> read(std::string_view s, std::string_view a) override {
    ++calls;
    return inner.read(s, a);
  }
  std::expected<void, KeychainFailure> write(std::string_view s, std::string_view a, std::string_view v) override {
    ++calls;
    return inner.write(s, a, v);
  }
  std::expected<void, KeychainFailure> erase(std::string_view s, std::string_view a) override {
    ++calls;
    return inner.erase(s, a);
  }
  MemoryKeychain inner;
  int calls = 0;
};

TEST(StoreMode, OnlyTheExactWordsChoose) {
  struct Case {
    std::optional<std::string> value;
    StoreMode mode;
  };
  for (const Case& c : {Case{std::nullopt, StoreMode::Auto}, Case{"file", StoreMode::File},
                        Case{"auto", StoreMode::Auto}, Case{"FILE", StoreMode::Auto}, Case{" file", StoreMode::Auto},
                        Case{"", StoreMode::Auto}}) {
    ScopedEnv env("VESK_CREDENTIAL_STORE", c.value);
    EXPECT_EQ(store_mode_from_env(), c.mode) << c.value.value_or("<unset>");
  }
}

TEST(EnvStore, BlankIsUnsetAndValuesAreUntrimmed) {
  EnvStore store;
  {
    ScopedEnv env("VESK_TEST_KEY", "   ");
    EXPECT_EQ(*store.load(ref("VESK_TEST_KEY")), std::nullopt);
    EXPECT_EQ(*store.describe(ref("VESK_TEST_KEY")), std::nullopt);
  }
  ScopedEnv env("VESK_TEST_KEY", " k ");
  EXPECT_EQ(*store.load(ref("VESK_TEST_KEY")), std::optional<std::string>(" k "));
  EXPECT_EQ(store.save(ref("VESK_TEST_KEY"), "x").error().message(),
            "`VESK_TEST_KEY` is shadowed by read-only source `env` and cannot be written");
}

TEST(LayeredStore, FileModeNeverTouchesTheKeychain) {
  TempDir tmp;
  auto keychain = std::make_shared<CountingKeychain>();
  auto store = standard_store_with_mode("vesk", tmp.abs("credentials.json"), StoreMode::File, keychain);
  EXPECT_EQ(store->layer_names(), (std::vector<std::string>{"file", "env"}));
  EXPECT_EQ(keychain->calls, 0);
}

TEST(LayeredStore, AKeychainThatFailsItsProbeIsLeftOut) {
  TempDir tmp;
  auto keychain = std::make_shared<MemoryKeychain>();
  keychain->fail_with(KeychainFailure::no_storage_access);
  EXPECT_EQ(standard_store_with_mode("vesk", tmp.abs("c.json"), StoreMode::Auto, keychain)->layer_names(),
            (std::vector<std::string>{"file", "env"}));
  keychain->fail_with(std::nullopt);
  ASSERT_TRUE(keychain->write("vesk", ".vesk-probe", ""));
  EXPECT_EQ(standard_store_with_mode("vesk", tmp.abs("c.json"), StoreMode::Auto, keychain)->layer_names(),
            (std::vector<std::string>{"keyring", "file", "env"}));
}

TEST(LayeredStore, StoredValuesWinOverTheEnvironment) {
  TempDir tmp;
  ScopedEnv env("VESK_TEST_KEY", "from-env");
  auto store = standard_store_with_mode("vesk", tmp.abs("credentials.json"), StoreMode::File);
  EXPECT_EQ(*store->load(ref("VESK_TEST_KEY")), std::optional<std::string>("from-env"));
  EXPECT_EQ(*store->describe(ref("VESK_TEST_KEY")), (std::optional<CredentialOrigin>({"env", false})));
  ASSERT_TRUE(store->save(ref("VESK_TEST_KEY"), "from-file"));
  EXPECT_EQ(*store->load(ref("VESK_TEST_KEY")), std::optional<std::string>("from-file"));
  EXPECT_EQ(*store->describe(ref("VESK_TEST_KEY")), (std::optional<CredentialOrigin>({"file", true})));
  EXPECT_EQ(*store->remove(ref("VESK_TEST_KEY")), true);
  EXPECT_EQ(*store->remove(ref("VESK_TEST_KEY")), false);  // only the environment holds it now
  EXPECT_EQ(*store->load(ref("VESK_TEST_KEY")), std::optional<std::string>("from-env"));
}

TEST(LayeredStore, SaveGoesToTheKeychainOnlyAndDeleteClearsEveryWritableLayer) {
  TempDir tmp;
  auto keychain = std::make_shared<MemoryKeychain>();
  FileStore file(tmp.abs("credentials.json"));
  ASSERT_TRUE(file.save(ref("K"), "old"));
  auto store = standard_store_with_mode("vesk", tmp.abs("credentials.json"), StoreMode::Auto, keychain);
  ASSERT_TRUE(store->save(ref("K"), "new"));
  EXPECT_EQ(*keychain->read("vesk", "K"), "new");
  EXPECT_EQ(*file.load(ref("K")), std::optional<std::string>("old"));
  EXPECT_EQ(*store->describe(ref("K")), (std::optional<CredentialOrigin>({"keyring", true})));
  EXPECT_EQ(*store->remove(ref("K")), true);
  EXPECT_EQ(*file.load(ref("K")), std::nullopt);
  EXPECT_FALSE(keychain->read("vesk", "K"));
}

TEST(LayeredStore, AFailingLayerEndsTheWalk) {
  TempDir tmp;
  ScopedEnv env("VESK_TEST_KEY", "from-env");
  auto keychain = std::make_shared<MemoryKeychain>();
  auto store = standard_store_with_mode("vesk", tmp.abs("credentials.json"), StoreMode::Auto, keychain);
  keychain->fail_with(KeychainFailure::platform);
  auto loaded = store->load(ref("VESK_TEST_KEY"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "credential backend failure: keyring: platform failure");
}

TEST(LayeredStore, HoldsReportsADamagedFileInsteadOfAnsweringNo) {
  TempDir tmp;
  ScopedEnv env("VESK_TEST_KEY", std::nullopt);
  auto store = standard_store_with_mode("vesk", tmp.abs("credentials.json"), StoreMode::File);
  EXPECT_EQ(holds(*store, ref("VESK_TEST_KEY")), false);
  ASSERT_TRUE(store->save(ref("VESK_TEST_KEY"), "k"));
  EXPECT_EQ(holds(*store, ref("VESK_TEST_KEY")), true);

  std::ofstream(tmp.path() / "credentials.json", std::ios::trunc) << "{\n  \"VESK_TEST_KEY\": \"k";
  auto held = holds(*store, ref("VESK_TEST_KEY"));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "credential backend failure: " + (tmp.path() / "credentials.json").string() +
                                        " is not a credential document: truncated");
}

TEST(LayeredStore, AReadOnlyLayerInFrontShadowsSaves) {
  TempDir tmp;
  ScopedEnv env("VESK_TEST_KEY", "from-env");
  std::vector<Layer> layers;
  layers.push_back({"env", false, std::make_unique<EnvStore>()});
  layers.push_back({"file", true, std::make_unique<FileStore>(tmp.abs("c.json"))});
  LayeredStore store(std::move(layers));
  auto saved = store.save(ref("VESK_TEST_KEY"), "x");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), (StoreError{StoreError::Shadowed{"VESK_TEST_KEY", "env"}}));
  EXPECT_TRUE(store.save(ref("OTHER_KEY"), "x"));

  std::vector<Layer> read_only;
  read_only.push_back({"env", false, std::make_unique<EnvStore>()});
  LayeredStore none(std::move(read_only));
  EXPECT_EQ(none.save(ref("A"), "x").error().message(),
            "credential backend failure: no writable credential layer is configured");
}

TEST(AuthFileError, TextsAndConversion) {
  struct Case {
    AuthFileError error;
    std::string text;
  };
  const Case cases[] = {
      {{AuthFileError::Exposed{"/h/a.json", 044}}, "/h/a.json is accessible to other users (mode 0044); run `chmod 600 /h/a.json` and log in again"},
      {{AuthFileError::Exposed{"/h/a.json", 0644}}, "/h/a.json is accessible to other users (mode 0644); run `chmod 600 /h/a.json` and log in again"},
      {{AuthFileError::NoAccount{"codex", "work"}}, "no account `work` is stored for `codex`"},
      {{AuthFileError::Locked{"/h/auth.codex.lock", 2000}}, "another vesk process is holding /h/auth.codex.lock (waited 2000ms)"},
      {{AuthFileError::InvalidVendor{"Bad"}}, "invalid vendor name `Bad`: expected lowercase letters, digits, and dashes"},
      {{AuthFileError::NewerSchema{"/a", 3, 2}}, "/a was written by a newer vesk (schema version 3; this build understands 2)"},
      {{AuthFileError::Malformed{"/a", "truncated"}}, "/a is not a vesk auth file: truncated"},
      {{AuthFileError::Path{"expected an absolute path, got x"}}, "expected an absolute path, got x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(to_store_error(c.error), (StoreError{StoreError::Backend{c.text}}));
  }
}

}  // namespace
}  // namespace vesk::credentials
