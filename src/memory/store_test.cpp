/*
 * Tests for Store and its free functions, each run against a fresh real directory from MemoryDir
 * so no state leaks between tests. They cover the name rule, the title-line rules, what a listing
 * skips and in what order, the error texts, how append joins text, the size limit, deletion by
 * empty replace, the permissions of created files and directories, the clearing of a killed
 * writer's temporaries, two forked appenders, and a failed rename. Many expectations compare exact
 * message text, so rewording a StoreError message means updating these strings too.
 */
#include "memory/store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "memory/test_dir.hpp"

namespace vesk::memory {
namespace {

namespace fs = std::filesystem;
using testing::MemoryDir;

// Joins code and message so one comparison checks both parts of an error.
std::string text_of(const StoreError& error) { return std::string(error.code()) + ": " + error.message(); }

TEST(MemoryStore, NameRule) {
  // Sixty-four characters is the longest accepted name; one more is rejected at the end of the
  // test.
  const std::string longest(64, 'a');
  for (const char* good : {"a", "7", "a-b_c9"}) EXPECT_TRUE(valid_name(good)) << good;
  EXPECT_TRUE(valid_name(longest));
  // Uppercase, a leading `-` or `_`, dots, spaces, slashes and non-ASCII bytes are all refused, as
  // is the empty name.
  for (const char* bad : {"", "-a", "_a", "Ab", "a.b", "a b", "a/b", "caf\xc3\xa9"}) EXPECT_FALSE(valid_name(bad)) << bad;
  EXPECT_FALSE(valid_name(longest + "a"));
}

TEST(MemoryStore, FirstLine) {
  const std::string hundred(100, 'x');
  // The cut counts characters, not bytes: a two-byte character plus 100 `y` is 101 characters, so
  // the result keeps that character and 99 `y` (100 characters) and then the ellipsis.
  const std::string accented = "\xc3\xa9" + std::string(100, 'y');
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"\n\r\n## Title here   \nbody", "Title here"},
      {"###\nlater text", ""},
      {"#\tword", "word"},
      {"  \n\t\n", ""},
      {hundred, hundred},
      {hundred + "z", hundred + "…"},
      {accented, "\xc3\xa9" + std::string(99, 'y') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line(c.text), c.line) << c.text;
}

// Despite the test's name, the order checked is by the bytes of the names: `-` (0x2D) < `0` (0x30)
// < `_` (0x5F) < `b` (0x62) gives a-b, a0, a_b, ab.
TEST(MemoryStore, ListingSkipsWhatIsNotAnEntryAndSortsByBytes) {
  MemoryDir dir;
  // Every file here except the four valid lowercase `.md` names is skipped: an uppercase name, an
  // uppercase extension, another extension, an empty name, and a temporary file.
  for (const char* name : {"ab.md", "a_b.md", "a0.md", "a-b.md", "Upper.md", "loud.MD", "notes.txt", ".md",
                           ".tmp-AbC123"}) {
    dir.put(name, "# heading\n");
  }
  // A directory and a symlink are skipped even though their names are valid.
  fs::create_directory(dir / "folder.md");
  fs::create_symlink(dir / "ab.md", dir / "link.md");
  // Bytes that are not valid UTF-8 still make an entry; its title comes out empty.
  dir.put("bin.md", "\xff\xfe");
  const Store store(dir.root(), 1024);

  auto entries = store.list();
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& entry : *entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-b", "a0", "a_b", "ab", "bin"}));
  // The 10 bytes are the whole file, "# heading\n", newline included.
  EXPECT_EQ(entries->front(), (Entry{"a-b", "heading", 10}));
  EXPECT_EQ(entries->back(), (Entry{"bin", "", 2}));
}

// Listing a directory that does not exist succeeds and is empty; read and delete both report the
// "no memories yet" text, and none of the three calls creates the directory.
TEST(MemoryStore, MissingDirectoryIsEmptyAndNotCreated) {
  MemoryDir dir;
  const Store store(dir / "not" / "there", 1024);
  auto entries = store.list();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  EXPECT_FALSE(fs::exists(dir / "not"));
  auto read = store.read("x");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "no memory named `x`; there are no memories yet");
  auto deleted = store.replace("x", "");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "no memory named `x`; there are no memories yet");
  EXPECT_FALSE(fs::exists(dir / "not"));
}

TEST(MemoryStore, ReadRefusesWhatIsNotARegularFile) {
  MemoryDir dir;
  dir.put("real.md", "text");
  fs::create_directory(dir / "dir.md");
  fs::create_symlink(dir / "real.md", dir / "link.md");
  const Store store(dir.root(), 1024);
  EXPECT_EQ(*store.read("real"), "text");
  // A directory or a link with an entry's name reads as a missing entry, not as an I/O failure.
  for (const char* name : {"dir", "link"}) {
    auto read = store.read(name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().code(), "no_such_memory");
  }
  auto bad = store.read("Bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(text_of(bad.error()),
            "invalid_name: `Bad` is not a valid memory name: use lowercase letters, digits, `-` and `_`, starting with "
            "a letter or digit, at most 64 characters");
}

// The model names the entries: a link among them is not one, and a write to
// its name replaces it rather than reaching whatever it points at.
TEST(MemoryStore, WriteReplacesALinkWithoutFollowingIt) {
  MemoryDir dir;
  dir.put("real.md", "text");
  fs::create_symlink(dir / "real.md", dir / "link.md");
  const Store store(dir.root(), 1024);
  ASSERT_TRUE(store.replace("link", "new"));
  // The link itself is replaced by a regular file, and the file it pointed to keeps its text.
  EXPECT_FALSE(fs::is_symlink(dir / "link.md"));
  EXPECT_EQ(*store.read("link"), "new");
  EXPECT_EQ(*store.read("real"), "text");
}

// A vesk killed while it renamed an entry into place left its temporary
// file; the next write of any entry clears it, and the entries stay.
TEST(MemoryStore, AWriteClearsTheTemporaryFilesOfAKilledWriter) {
  MemoryDir dir;
  dir.put("shared.md", "kept");
  // Temporary files follow the pattern `.<entry>.md.<digits>.<hex>.tmp`; both are removed even
  // though only one belongs to an existing entry, and `.notes.md` does not match and stays.
  dir.put(".shared.md.4242.0123456789abcdef0.tmp", "torn");
  dir.put(".other.md.17.ab.tmp", "torn");
  dir.put(".notes.md", "not ours");
  const Store store(dir.root(), 1024);
  ASSERT_TRUE(store.replace("fresh", "new"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.root())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // A write leaves a `.lock` file in the directory, so it appears among the names.
  EXPECT_EQ(names, (std::vector<std::string>{".lock", ".notes.md", "fresh.md", "shared.md"}));
  EXPECT_EQ(dir.get("shared.md"), "kept");
}

TEST(MemoryStore, MissingEntryNamesTheOthers) {
  MemoryDir dir;
  dir.put("b.md", "2");
  dir.put("a.md", "1");
  auto read = Store(dir.root(), 1024).read("x");
  ASSERT_FALSE(read);
  // The other names come sorted, even though `b.md` was made first.
  EXPECT_EQ(read.error().message(), "no memory named `x`; existing memories: a, b");
}

TEST(MemoryStore, AppendJoinsOnANewLine) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {{std::nullopt, "b"}, {"a", "a\nb"}, {"a\n", "a\nb"}, {"", "b"}};
  for (const auto& c : cases) {
    MemoryDir dir;
    if (c.before) dir.put("e.md", *c.before);
    auto written = Store(dir.root(), 1024).append("e", "b");
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(std::get<Saved>(*written).bytes, c.after.size());
    EXPECT_EQ(dir.get("e.md"), c.after);
  }
}

TEST(MemoryStore, SizeLimitCountsTheWholeEntry) {
  MemoryDir dir;
  const Store store(dir.root(), 1024);
  dir.put("e.md", std::string(500, 'a'));
  // The limit counts the entry as it would be after the append, not the appended text alone.
  EXPECT_TRUE(store.append("e", std::string(523, 'b')));  // 500 + newline + 523 = 1024
  auto over = store.append("e", "c");
  // 1024 + 1 newline + 1 = 1026, which is over the limit, so the append is refused and the file
  // stays at 1024 bytes.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "`e` would be 1026 bytes, over the 1024-byte limit for one entry; keep entries short — split it or drop "
            "what is stale");
  EXPECT_EQ(dir.get("e.md").size(), 1024u);

  EXPECT_TRUE(store.replace("f", std::string(1024, 'x')));
  // A replace one byte over the limit is refused and keeps the old content.
  auto refused = store.replace("f", std::string(1025, 'y'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "entry_too_large");
  EXPECT_EQ(dir.get("f.md"), std::string(1024, 'x'));
}

TEST(MemoryStore, EmptyReplaceDeletes) {
  MemoryDir dir;
  dir.put("keep.md", "k");
  dir.put("gone.md", "g");
  const Store store(dir.root(), 1024);
  auto deleted = store.replace("gone", "");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(std::holds_alternative<Deleted>(*deleted));
  EXPECT_FALSE(fs::exists(dir / "gone.md"));
  // Deleting an entry that is already gone is an error, not a no-op, and its message lists what
  // remains.
  auto again = store.replace("gone", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no memory named `gone`; existing memories: keep");
}

TEST(MemoryStore, WritesCreateTheDirectoryAndPrivateFiles) {
  MemoryDir dir;
  // Both missing levels, `deep` and `mem`, are created by the first write.
  const Store store(dir / "deep" / "mem", 1024);
  ASSERT_TRUE(store.replace("new", "hello"));
  dir.put("deep/mem/old.md", "open");
  // Opening `old.md` to 0777 shows that a replace resets an existing file's mode to 0600, not only
  // the mode of new files.
  fs::permissions(dir / "deep" / "mem" / "old.md", fs::perms::all);
  ASSERT_TRUE(store.replace("old", "closed"));
  for (const char* file : {"new.md", "old.md"}) {
    EXPECT_EQ(fs::status(dir / "deep" / "mem" / file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
  EXPECT_EQ(dir.get("deep/mem/old.md"), "closed");
  for (const auto& made : {dir / "deep", dir / "deep" / "mem"}) {
    // Each directory the store creates gets mode 0700.
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
  // Nothing of the temporary files is left behind: the entries and the lock.
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(dir / "deep" / "mem")) names.insert(item.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".lock", "new.md", "old.md"}));
}

// Two processes appending to one entry at once: every line survives.
TEST(MemoryStore, AppendsFromTwoProcessesAllSurvive) {
  MemoryDir dir;
  const Store store(dir.root(), 64 * 1024);
  std::vector<pid_t> children;
  for (int process = 0; process < 2; ++process) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 200; ++i) {
        if (!store.append("log", "p" + std::to_string(process) + " line " + std::to_string(i))) std::_Exit(1);
      }
      std::_Exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::string text = dir.get("log.md");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 399);  // 400 lines, the last without a break
  for (int process = 0; process < 2; ++process) {
    EXPECT_NE(text.find("p" + std::to_string(process) + " line 199"), std::string::npos);
  }
}

TEST(MemoryStore, FailedWriteLeavesTheEntry) {
  MemoryDir dir;
  dir.put("e.md", "old");
  // The rename cannot replace a directory, so the write fails after the
  // temporary file exists; it must be cleaned up and the error reported.
  fs::create_directory(dir / "d.md");
  // A file inside makes `d.md` a non-empty directory, which the rename cannot replace.
  dir.put("d.md/x", "");
  const Store store(dir.root(), 1024);
  auto failed = store.replace("d", "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "memory_io");
  // I/O failures carry the `memory_io` code and a message with this fixed prefix.
  EXPECT_TRUE(failed.error().message().starts_with("memory storage failed: ")) << failed.error().message();
  EXPECT_EQ(dir.get("e.md"), "old");
  for (const auto& item : fs::directory_iterator(dir.root())) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".tmp-")) << item.path();
  }
}

}  // namespace
}  // namespace vesk::memory
