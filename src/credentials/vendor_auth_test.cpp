/*
 * Tests the vendor sign-in store against a fresh temporary directory per test, so no state is
 * shared between tests. Documents are written through write_document, save_account or a Mutation,
 * then read back through document, load_account or CachedDocument and compared field by field,
 * with a golden file, or with exact error messages. Raw files with chosen modes, sizes and types
 * are planted beside the store to provoke the refusals of read_private and parse_document. Within
 * a test, steps run in order because each read depends on the file the previous write left.
 */
#include "credentials/vendor_auth.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "credentials/test_env.hpp"

namespace vesk::credentials {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

std::string read_all_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The braces close the stream, so the file is complete before its mode is set explicitly rather
// than left to the umask.
void write_file(const fs::path& path, std::string_view text, mode_t mode = 0600) {
  { std::ofstream(path, std::ios::binary) << text; }
  ::chmod(path.c_str(), mode);
}

// Only access and refresh tokens are set; the other fields stay empty, so equality checks need not
// spell them out.
AuthTokens tokens(std::string access, std::optional<std::string> refresh = std::nullopt) {
  return AuthTokens{std::move(access), std::move(refresh), std::nullopt, std::nullopt, std::nullopt};
}

TEST(VendorAuthDocument, IsWrittenByteForByteAsTheGoldenFile) {
  TempDir tmp;
  VendorAuthStore store(tmp.abs());
  // A whole-second time; the 250us added below checks that sub-second parts of last_refresh
  // survive the round trip, which the equality at the end proves.
  const auto second = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + 10h;
  AuthDocument document;
  document.active = "work";
  // Inserted out of order on purpose: std::map keeps keys sorted, and "B" sorts before "work" and
  // "zed" because uppercase ASCII precedes lowercase, so the written order comes from the map, not
  // from insertion.
  document.accounts["zed"] = AuthFile{AuthMode::device_code, tokens("z"), std::nullopt, second};
  // The key carries quotes and non-ASCII bytes, which the writer must escape or pass through
  // exactly for the golden comparison to hold.
  document.accounts["B"] = AuthFile{AuthMode::apikey, std::nullopt, "key-\"quoted\"-\xC3\xA9", std::nullopt};
  // A negative expires_at checks that signed values are written and read back unchanged.
  document.accounts["work"] = AuthFile{AuthMode::chatgpt,
                                       AuthTokens{"at", "rt", "acct", "https://issuer.example", -5},
                                       std::nullopt, second + 250us};
  document.schema_version = 0;  // written as 2 whatever was read
  ASSERT_TRUE(store.write_document("codex", document));
  const fs::path file = tmp.path() / "auth.codex.json";
  EXPECT_EQ(read_all_of(file), read_all_of(fs::path(VESK_TESTDATA_DIR) / "auth.golden.json"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The staged private writer leaves the document readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = store.document("codex");
  ASSERT_TRUE(back && *back) << back.error().message();
  // The read-back carries version 2, so the expected value is brought into line before comparing.
  document.schema_version = 2;
  EXPECT_EQ(**back, document);
}

TEST(VendorAuthDocument, RefusesWhatIsNotAPrivateWellFormedDocument) {
  TempDir tmp;
  VendorAuthStore store(tmp.abs());
  const fs::path file = tmp.path() / "auth.zozi.json";
  const std::string p = file.string();
  const std::string good = R"({"schema_version":2,"accounts":{"a":{"auth_mode":"oidc"}}})";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  // Each case plants one defect and names the exact message expected; the path in every message is
  // the document's own, even when the defect lies in a symlink's target.
  const std::vector<Case> cases = {
      {"mode 0644", [&] { write_file(file, good, 0644); },
       p + " is accessible to other users (mode 0644); run `chmod 600 " + p + "` and log in again"},
      {"oversized", [&] { write_file(file, std::string(kMaxCredentialFile + 1, ' ')); },
       p + " is not a vesk auth file: far larger than any credential document"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, p + " is not a vesk auth file: not a regular file"},
      {"symlink to a fifo",
       [&] {
         // The check runs on the opened descriptor, so a link to a FIFO is refused with the same
         // message as the FIFO itself.
         ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0600), 0);
         fs::create_symlink(tmp.path() / "pipe", file);
       },
       p + " is not a vesk auth file: not a regular file"},
      {"symlink to an exposed file",
       [&] {
         // Group read alone is enough to refuse; the mode reported is the target's, while the path
         // named is the link's.
         write_file(tmp.path() / "open.json", good, 0640);
         fs::create_symlink(tmp.path() / "open.json", file);
       },
       p + " is accessible to other users (mode 0640); run `chmod 600 " + p + "` and log in again"},
      {"unknown schema", [&] { write_file(file, R"({"schema_version":3,"accounts":{}})"); },
       p + " was written by a newer vesk (schema version 3; this build understands 2)"},
      {"truncated", [&] { write_file(file, R"({"schema_version":2,"accounts":{"a":)"); },
       p + " is not a vesk auth file: truncated"},
      {"malformed", [&] { write_file(file, good + "x"); }, p + " is not a vesk auth file: malformed JSON"},
      {"unknown mode", [&] { write_file(file, R"({"accounts":{"a":{"auth_mode":"magic"}}})"); },
       p + " is not a vesk auth file: unexpected shape"},
  };
  // Leftovers from the previous case are cleared first; fs::remove on a missing path returns false
  // instead of failing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    fs::remove(tmp.path() / "pipe");
    fs::remove(tmp.path() / "open.json");
    c.make();
    auto read = store.load_account("zozi", std::nullopt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
    // A change reads first, so the damaged file blocks it too; removal does not read.
    EXPECT_FALSE(store.save_account("zozi", "b", AuthFile{}));
    // Removal unlinks the entry itself, whatever it is, so it succeeds for every case.
    EXPECT_EQ(store.remove("zozi"), true);
  }
}

TEST(VendorAuthDocument, ReadsTheOlderFormAndTheLimitExactly) {
  TempDir tmp;
  VendorAuthStore store(tmp.abs());
  const fs::path file = tmp.path() / "auth.codex.json";
  const std::string v1 = R"({"auth_mode":"apikey","api_key":"k"})";
  // Padded to exactly kMaxCredentialFile bytes: the limit is inclusive, while the oversized case
  // above used one byte more.
  write_file(file, v1 + std::string(kMaxCredentialFile - v1.size(), ' '));
  auto doc = store.document("codex");
  ASSERT_TRUE(doc && *doc) << doc.error().message();
  // A file without schema_version reads as version 0, its single account named "default" and made
  // active.
  EXPECT_EQ((*doc)->schema_version, 0u);
  EXPECT_EQ((*doc)->active, "default");
  EXPECT_EQ((*doc)->accounts.at("default").api_key, "k");

  ASSERT_TRUE(store.save_account("codex", "other", AuthFile{AuthMode::apikey, std::nullopt, "o", std::nullopt}));
  doc = store.document("codex");
  ASSERT_TRUE(doc && *doc);
  // The active account is already set, so saving "other" leaves it unchanged.
  EXPECT_EQ((*doc)->active, "default");
  EXPECT_EQ((*doc)->accounts.size(), 2u);
}

TEST(VendorAuthDocument, AccountsAreChosenSavedActivatedAndRemoved) {
  TempDir tmp;
  VendorAuthStore store(tmp.abs("home"));  // missing: the lock makes it, private
  ASSERT_TRUE(store.save_account("codex", std::nullopt, AuthFile::from_tokens(AuthMode::chatgpt, tokens("one"))));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(store.save_account("codex", "work", AuthFile::from_tokens(AuthMode::chatgpt, tokens("two"))));
  EXPECT_EQ(store.load_account("codex", std::nullopt).value()->tokens->access_token, "one");  // "default" stays active
  EXPECT_EQ(store.set_active("codex", "nobody").error().message(), "no account `nobody` is stored for `codex`");
  ASSERT_TRUE(store.set_active("codex", "work"));
  EXPECT_EQ(store.load_account("codex", std::nullopt).value()->tokens->access_token, "two");
  {
    // Without a name, the mutation resolves to the active account, "work", which is why "three" is
    // read back there.
    auto mutation = store.begin_account("codex", std::nullopt);
    ASSERT_TRUE(mutation);
    ASSERT_TRUE(mutation->save(AuthFile::from_tokens(AuthMode::chatgpt, tokens("three"))));
    // The lock file lives exactly as long as the mutation; leaving the block drops it.
    EXPECT_TRUE(fs::exists(tmp.path() / "home" / "auth.codex.lock"));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "home" / "auth.codex.lock"));
  EXPECT_EQ(store.load_account("codex", "work").value()->tokens->access_token, "three");

  // A blank token set reads back as none; the account stays.
  ASSERT_TRUE(store.save_account("codex", "blank", AuthFile::from_tokens(AuthMode::chatgpt, tokens("  "))));
  auto blank = store.load_account("codex", "blank");
  ASSERT_TRUE(blank && *blank);
  EXPECT_FALSE((*blank)->tokens);

  EXPECT_EQ(store.remove("codex"), true);
  EXPECT_EQ(store.remove("codex"), false);
  // A missing document is an empty result, not an error.
  EXPECT_EQ(store.load_account("codex", std::nullopt).value(), std::nullopt);
  EXPECT_EQ(store.path("Codex").error().message(),
            "invalid vendor name `Codex`: expected lowercase letters, digits, and dashes");
}

TEST(VendorAuthDocument, TheCachedReadSeesEveryChange) {
  TempDir tmp;
  VendorAuthStore store(tmp.abs());
  CachedDocument cached;
  // Without a file, the read yields a null pointer rather than an error.
  EXPECT_EQ(cached.read(store, "codex").value(), nullptr);
  ASSERT_TRUE(store.save_account("codex", "a", AuthFile::from_tokens(AuthMode::chatgpt, tokens("t1"))));
  auto first = cached.read(store, "codex");
  ASSERT_TRUE(first && *first);
  // Pointer equality shows the unchanged text was not parsed again.
  EXPECT_EQ(cached.read(store, "codex").value(), *first);  // same bytes: the same parse
  ASSERT_TRUE(store.save_account("codex", "a", AuthFile::from_tokens(AuthMode::chatgpt, tokens("t2"))));
  EXPECT_EQ(cached.read(store, "codex").value()->accounts.at("a").tokens->access_token, "t2");
  ::chmod((tmp.path() / "auth.codex.json").c_str(), 0644);
  // The bytes are unchanged, but the per-call check of the open file still refuses the exposed
  // mode.
  EXPECT_FALSE(cached.read(store, "codex"));
  ASSERT_EQ(store.remove("codex"), true);
  EXPECT_EQ(cached.read(store, "codex").value(), nullptr);
}

TEST(VendorAuthDocument, ResolvePicksNamedActiveOrOnlyAccount) {
  AuthDocument doc;
  doc.accounts["a"] = AuthFile{};
  // No active name: the only stored account is chosen.
  EXPECT_EQ(doc.resolve(std::nullopt)->first, "a");
  doc.active = "ghost";
  // An active name that is not stored is ignored, so the only account is still chosen.
  EXPECT_EQ(doc.resolve(std::nullopt)->first, "a");
  doc.accounts["b"] = AuthFile{};
  // Two accounts and no usable active name leave nothing to choose.
  EXPECT_FALSE(doc.resolve(std::nullopt));
  doc.active = "b";
  EXPECT_EQ(doc.resolve(std::nullopt)->first, "b");
  EXPECT_EQ(doc.resolve("a")->first, "a");
  // Names are matched case-sensitively.
  EXPECT_FALSE(doc.resolve("B"));
}

}  // namespace
}  // namespace vesk::credentials
