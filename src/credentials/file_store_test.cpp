/*
 * Tests credential names, the file store and staged writes against real files in temporary
 * directories. The file-store tests cover the exact bytes and modes of the written document and
 * how missing, blank, duplicate and damaged contents read. Another checks that saves from several
 * processes at once are all kept. The staging tests cover umasks, directory modes, planted links,
 * failed renames and dropped stages.
 */
#include "credentials/file_store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "credentials/atomic.hpp"
#include "credentials/test_env.hpp"
#include "tests/support/processes_at_once.hpp"
#include "tests/support/test_unprivileged.hpp"

namespace vesk::credentials {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, so file-type bits never affect an expected mode such as
  // 0600.
  return st.st_mode & 0777;
}

using testing::ref;

TEST(CredentialRef, AcceptsShellIdentifiersOnly) {
  for (std::string_view good : {"XAI_API_KEY", "_x", "a1", "A"}) EXPECT_TRUE(CredentialRef::make(good)) << good;
  // Each bad name fails for its own reason: empty, a leading digit, a dash, a non-ASCII letter, a
  // space.
  for (std::string_view bad : {"", "1ABC", "MY-KEY", "K\xc3\xa9Y", "A B"}) {
    auto r = CredentialRef::make(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid credential reference `{}`: expected a shell identifier", bad));
  }
}

TEST(FileStore, WritesTheGoldenDocumentPrivately) {
  TempDir tmp;
  FileStore store(tmp.abs("home/credentials.json"));
  // Saved in the order b, A, TAB_KEY, yet the golden file lists A before b, because the document
  // is sorted by bytes.
  ASSERT_TRUE(store.save(ref("b"), "lower"));
  ASSERT_TRUE(store.save(ref("A"), "upper"));
  ASSERT_TRUE(store.save(ref("TAB_KEY"), "a\tb \"q\" \\ \xc3\xa9"));
  const fs::path file = tmp.path() / "home/credentials.json";
  EXPECT_EQ(slurp(file), slurp(fs::path(VESK_TESTDATA_DIR) / "credentials.golden.json"));
  EXPECT_EQ(mode_of(file), 0600u);
  // The home did not exist before, yet it comes out 0700 because the first save's lock creates it.
  EXPECT_EQ(mode_of(tmp.path() / "home"), 0700u);
  EXPECT_EQ(*store.load(ref("TAB_KEY")), std::optional<std::string>("a\tb \"q\" \\ \xc3\xa9"));
}

TEST(FileStore, MissingFileReadsEmptyAndDeleteWritesNothing) {
  TempDir tmp;
  FileStore store(tmp.abs("credentials.json"));
  EXPECT_EQ(*store.read(), CredentialMap{});
  EXPECT_EQ(*store.load(ref("X")), std::nullopt);
  // No file is made: remove finds the name absent from the missing file and returns before taking
  // the lock.
  EXPECT_EQ(*store.remove(ref("X")), false);
  EXPECT_FALSE(fs::exists(tmp.path() / "credentials.json"));
}

TEST(FileStore, BlankEntryIsAbsentButStillDeleted) {
  TempDir tmp;
  spit(tmp.path() / "credentials.json", R"({"K": "  ", "L": " v "})");
  FileStore store(tmp.abs("credentials.json"));
  EXPECT_EQ(*store.load(ref("K")), std::nullopt);
  EXPECT_EQ(*store.describe(ref("K")), std::nullopt);
  // Only fully blank values are absent; the spaces around a real value are kept.
  EXPECT_EQ(*store.load(ref("L")), std::optional<std::string>(" v "));
  EXPECT_EQ(*store.remove(ref("K")), true);
  EXPECT_EQ(*store.remove(ref("L")), true);
  // Removing both entries leaves the bare empty document.
  EXPECT_EQ(slurp(tmp.path() / "credentials.json"), "{}");
}

TEST(FileStore, DamagedFilesGiveAFixedReasonAndAreNotOverwritten) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"[]", "expected an object of string values"},
      {R"({"a": 1})", "expected an object of string values"},
      {R"({"a": "sec)", "truncated"},
      {R"({"a")", "truncated"},
      {R"({"a": "x"} junk)", "malformed JSON"},
      {R"({"a": x})", "malformed JSON"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path file = tmp.path() / "credentials.json";
    spit(file, c.text);
    FileStore store(tmp.abs("credentials.json"));
    // The prefix "credential backend failure: " is how StoreError words a backend error.
    const std::string expected = fmt::format("credential backend failure: {} is not a credential document: {}",
                                             file.string(), c.reason);
    auto loaded = store.load(ref("a"));
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().message(), expected) << c.text;
    // save reads before it writes, so it fails with the same reason and the damaged bytes stay as
    // they were.
    auto saved = store.save(ref("a"), "new");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), expected);
    EXPECT_EQ(slurp(file), c.text);
  }
}

// Several processes (as several editor servers would) each store their own
// keys at the same moment: every key is kept.
TEST(FileStore, ChangesFromManyProcessesAtOnceAreAllKept) {
  constexpr int kProcesses = 6;
  constexpr int kKeysEach = 5;
  TempDir tmp;
  const paths::AbsPath file = tmp.abs("home/credentials.json");
  const auto save_five = [&](int p) {
    FileStore store(file);
    bool all = true;
    for (int k = 0; k < kKeysEach; ++k) {
      all = store.save(testing::ref(fmt::format("P{}_K{}", p, k)), fmt::format("secret-{}-{}", p, k)).has_value() && all;
    }
    return all ? 0 : 1;
  };
  // Six processes save five keys each, and all 30 keys must be found with their own secrets. That
  // holds only if no read-modify-write overwrote another.
  EXPECT_EQ(test_support::failures_of_processes_at_once(kProcesses, save_five), 0);
  auto map = FileStore(file).read();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), static_cast<std::size_t>(kProcesses * kKeysEach));
  for (int p = 0; p < kProcesses; ++p) {
    for (int k = 0; k < kKeysEach; ++k) {
      const auto kept = map->find(fmt::format("P{}_K{}", p, k));
      EXPECT_TRUE(kept != map->end() && kept->second == fmt::format("secret-{}-{}", p, k)) << p << " " << k;
    }
  }
}

TEST(FileStore, ADuplicateNameKeepsItsLastValue) {
  TempDir tmp;
  // The newline before the object and the tab and newline after it are accepted as white space,
  // not counted as damage.
  spit(tmp.path() / "credentials.json", "\n{\"a\": \"1\", \"a\": \"2\"}\t\n");
  FileStore store(tmp.abs("credentials.json"));
  EXPECT_EQ(*store.load(ref("a")), std::optional<std::string>("2"));
}

TEST(FileStore, AnUnreadableFileNamesThePathAndTheSystemError) {
  TempDir tmp;
  // A directory sits at the file's path, so reading it fails with "Is a directory".
  fs::create_directory(tmp.path() / "credentials.json");
  FileStore store(tmp.abs("credentials.json"));
  auto r = store.load(ref("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("credential backend failure: {}: Is a directory", (tmp.path() / "credentials.json").string()));
}

TEST(Staged, CommitsA0600FileWhateverTheUmask) {
  for (mode_t mask : {022, 077, 0}) {
    TempDir tmp;
    // The umask is set only around stage and restored at once. The staged file must still end as
    // 0600 under each of 022, 077 and 0.
    const mode_t old = ::umask(mask);
    const fs::path dest = tmp.path() / "d/auth.json";
    auto staged = Staged::stage(dest, "x");
    ::umask(old);
    ASSERT_TRUE(staged);
    EXPECT_FALSE(fs::exists(dest));
    ASSERT_TRUE(Staged::commit(std::move(*staged), dest));
    EXPECT_EQ(mode_of(dest), 0600u);
    EXPECT_EQ(slurp(dest), "x");
    // Exactly one entry remains in the directory after commit, so no temporary file is left
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "d"), fs::directory_iterator()), 1);
  }
}

TEST(Staged, MakesAnOpenDirectoryPrivateAndLeavesAPrivateOneAlone) {
  // Run without privileges so that the 0500 directory's missing write bit really blocks staging.
  support::testing::run_unprivileged([] {
    TempDir tmp;
    fs::create_directory(tmp.path() / "open");
    ::chmod((tmp.path() / "open").c_str(), 0755);
    ASSERT_TRUE(Staged::stage(tmp.path() / "open/f", "x"));
    EXPECT_EQ(mode_of(tmp.path() / "open"), 0700u);
    fs::create_directory(tmp.path() / "closed");
    ::chmod((tmp.path() / "closed").c_str(), 0500);
    // 0500 grants others nothing, so it is not touched, and staging then fails.
    EXPECT_FALSE(Staged::stage(tmp.path() / "closed/f", "x"));
    EXPECT_EQ(mode_of(tmp.path() / "closed"), 0500u);
  });
}

TEST(Staged, NeverWritesThroughSomethingPlantedBesideTheTarget) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "credentials.json";
  // A leftover or planted file under the old fixed name: it is neither reused nor followed.
  const fs::path victim = tmp.path() / "victim";
  spit(victim, "keep");
  // The link carries the staged name prefix plus ".tmp". Staging must choose another name and
  // leave the victim's "keep" untouched.
  fs::create_symlink(victim, tmp.path() / fmt::format("{}.tmp", staged_name_prefix(dest)));
  auto staged = Staged::stage(dest, "secret");
  ASSERT_TRUE(staged);
  EXPECT_NE(staged->path(), tmp.path() / fmt::format("{}.tmp", staged_name_prefix(dest)));
  ASSERT_TRUE(Staged::commit(std::move(*staged), dest));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(dest), "secret");
}

TEST(Staged, AFailedRenameLeavesTheDestinationAndNoTemporaryFile) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "target";
  // A non-empty directory at the destination makes the rename fail.
  fs::create_directory(dest);
  spit(dest / "inside", "x");
  auto staged = Staged::stage(dest, "new");
  ASSERT_TRUE(staged);
  EXPECT_FALSE(Staged::commit(std::move(*staged), dest));
  EXPECT_TRUE(fs::is_directory(dest));
  // Only the destination directory remains, so the staged file was removed after the failed
  // commit.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(Staged, DroppingUncommittedRemovesTheFile) {
  TempDir tmp;
  fs::path temp;
  {
    auto staged = Staged::stage(tmp.path() / "f", "x");
    ASSERT_TRUE(staged);
    temp = staged->path();
    EXPECT_TRUE(fs::exists(temp));
    // The staged name is hidden and carries the target name and this process id, for example
    // ".f.<pid>.".
    EXPECT_TRUE(temp.filename().string().starts_with(fmt::format(".f.{}.", ::getpid())));
  }
  // Leaving the scope without committing deletes the staged file.
  EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace vesk::credentials
