/*
 * Tests write_atomically, its mode rules, its following of links, its handling of taken temporary
 * names and of failures, the sweep of abandoned temporary files, and AppendFile. Each test or case
 * works in its own TempDir, and tests where the mode matters set the umask around the call so that
 * an expected mode shows whether it came from the descriptor or from the kernel's create.
 * Directory listings from entries() show that no temporary file is left behind. Tests that need a
 * particular temporary name pass their own TempNamer to detail::write_atomically.
 */
#include "support/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files_test_util.hpp"
#include "tests/support/test_unprivileged.hpp"

namespace vesk::support {
namespace {

namespace fs = std::filesystem;

using test::entries;
using test::read_file;
using test::TempDir;

// A plain, non-atomic write used only to set up files before the code under test runs.
void write_plain(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// lstat, so a symlink is never read through and the mode checked is that of the exact entry named;
// the 07777 mask also keeps the set-id and sticky bits, so a stray one fails the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// With a umask of 077, a mode taken from the open would turn 0644 into 0600; getting 0644 back
// shows the mode is set on the descriptor under the default ModeRule::exact.
TEST(AtomicFile, WritesContentsWithTheRequestedModeWhateverTheUmask) {
  TempDir dir;
  const mode_t old_umask = ::umask(077);
  for (mode_t mode : {mode_t{0644}, mode_t{0600}, mode_t{0664}}) {
    const fs::path target = dir.path() / "state.json";
    AtomicWriteOptions options;
    options.mode = mode;
    ASSERT_TRUE(write_atomically(target, "{\"a\":1}\n", options).has_value());
    EXPECT_EQ(read_file(target), "{\"a\":1}\n");
    EXPECT_EQ(mode_of(target), mode);
  }
  ::umask(old_umask);
}

// A file the user keeps is written the way a plain create would make it and
// keeps the mode its owner gave it; a secret is 0600 whatever was there.
TEST(AtomicFile, ModeRuleTable) {
  // What sits at the target before the write: nothing, a regular file, or a link to `other`.
  enum class Before { none, file, link };
  // One row per rule, umask and prior state; `after` is the expected mode. For example,
  // keep_or_umask with 0666 and umask 022 on an empty name gives 0666 & ~022 = 0644, while an
  // existing 0640 file under umask 077 stays 0640 because its bits are read and set again.
  struct Case {
    ModeRule rule;
    mode_t mode;
    mode_t umask;
    Before before;
    mode_t before_mode;
    mode_t after;
  } cases[] = {
      {ModeRule::keep_or_umask, 0666, 022, Before::none, 0, 0644},
      {ModeRule::keep_or_umask, 0666, 077, Before::none, 0, 0600},
      {ModeRule::keep_or_umask, 0666, 022, Before::file, 0600, 0600},
      {ModeRule::keep_or_umask, 0666, 077, Before::file, 0640, 0640},
      {ModeRule::keep_or_umask, 0666, 022, Before::link, 0640, 0640},  // written through, the target's mode kept
      {ModeRule::exact, 0600, 022, Before::link, 0644, 0600},
      {ModeRule::exact, 0600, 0, Before::none, 0, 0600},
      {ModeRule::exact, 0600, 022, Before::file, 0640, 0600},
      {ModeRule::exact, 0600, 022, Before::file, 0666, 0600},
  };
  // A fresh TempDir per case, so no row sees the files of the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "rule " << static_cast<int>(c.rule) << " umask " << c.umask
                                      << " before " << static_cast<int>(c.before) << " " << c.before_mode);
    TempDir dir;
    const fs::path target = dir.path() / "file.json";
    const fs::path other = dir.path() / "other";
    if (c.before != Before::none) {
      // In the link case the regular file is `other` and the target becomes a link to it.
      const fs::path made = c.before == Before::file ? target : other;
      write_plain(made, "old");
      fs::permissions(made, static_cast<fs::perms>(c.before_mode));
      if (c.before == Before::link) fs::create_symlink(other, target);
    }
    // The umask is changed only around the write; the setup files got explicit modes from
    // fs::permissions.
    const mode_t old_umask = ::umask(c.umask);
    auto written = write_atomically(target, "new", {.mode = c.mode, .mode_rule = c.rule});
    ::umask(old_umask);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(read_file(target), "new");
    // In the link case the mode is checked on the file the link leads to, which is the file that
    // was written.
    EXPECT_EQ(mode_of(c.before == Before::link ? other : target), c.after);
  }
}

// The old contents are longer than the new, so a leftover tail would show if the file were
// overwritten in place rather than replaced. The second pass writes nothing at all and still
// replaces the file.
TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "config.toml";
  write_plain(target, "old contents that are longer than the new\n");
  for (bool sync : {true, false}) {
    AtomicWriteOptions options;
    options.sync = sync;
    ASSERT_TRUE(write_atomically(target, sync ? "new\n" : "", options).has_value());
    EXPECT_EQ(read_file(target), sync ? "new\n" : "");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});
  }
}

// A file kept behind a link (a dotfiles checkout) is written where the links
// lead, however they are written; the links stay, and the temporary file is
// made, and later cleared, beside the file written.
TEST(AtomicFile, WritesThroughLinksAndKeepsThem) {
  // Links are made in the order listed; "{dir}" in a link's text becomes the TempDir path.
  struct Case {
    const char* name;
    // (link, what it holds), made in order, from the directory the test runs in.
    std::vector<std::pair<std::string, std::string>> links;
  };
  // The chain case traced: home/state.json holds "hop", read against home as home/hop; that holds
  // ../mid/hop, which is mid/hop; that leads absolutely to dotfiles/last; and "state.json" read
  // against dotfiles ends at dotfiles/state.json.
  const std::vector<Case> cases = {
      {"absolute", {{"home/state.json", "{dir}/dotfiles/state.json"}}},
      {"relative to the link's directory", {{"home/state.json", "../dotfiles/state.json"}}},
      {"a chain, each hop relative to its own link",
       {{"home/state.json", "hop"}, {"home/hop", "../mid/hop"}, {"mid/hop", "{dir}/dotfiles/last"},
        {"dotfiles/last", "state.json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* sub : {"home", "mid", "dotfiles"}) fs::create_directories(dir.path() / sub);
    const fs::path file = dir.path() / "dotfiles/state.json";
    write_plain(file, "old");
    fs::permissions(file, static_cast<fs::perms>(0640));
    for (auto [link, to] : c.links) {
      if (const auto at = to.find("{dir}"); at != std::string::npos) to.replace(at, 5, dir.path().native());
      fs::create_symlink(to, dir.path() / link);
    }
    const fs::path target = dir.path() / "home/state.json";

    auto written = write_atomically(target, "new", {.mode = 0666, .mode_rule = ModeRule::keep_or_umask});
    ASSERT_TRUE(written.has_value()) << written.error().message;
    for (const auto& [link, to] : c.links) EXPECT_TRUE(fs::is_symlink(dir.path() / link)) << link;
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(mode_of(file), 0640u);
    // dotfiles holds the written file, plus the link "last" in the chain case, and no temporary
    // file.
    EXPECT_EQ(entries(dir.path() / "dotfiles").size(), c.links.size() == 1 ? 1u : 2u);

    // A name of the writer's own form beside the real file. The sweep starts from the link, so it
    // finds this name only by following the chain into dotfiles.
    const fs::path abandoned = dir.path() / "dotfiles" / detail::default_temp_name("state.json", 0);
    write_plain(abandoned, "torn");
    ASSERT_TRUE(remove_abandoned_temp_files(target).has_value());
    EXPECT_FALSE(fs::exists(abandoned));
  }
}

// A link that leads nowhere, or round in a loop, is refused: the write says
// where the chain ends and nothing is made there or in the link's place.
TEST(AtomicFile, RefusesALinkThatLeadsNowhere) {
  // The expected messages keep "home/.." unnormalized, because each hop is joined to its link's
  // directory without normalizing.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;
    std::errc code;
    std::string message;
  };
  // In the loop, state.json and hop point at each other, so the hop limit runs out and the error
  // is ELOOP.
  const std::vector<Case> cases = {
      {"dangling",
       {{"home/state.json", "../dotfiles/state.json"}},
       std::errc::no_such_file_or_directory,
       "could not write {dir}/home/state.json: its link leads to {dir}/home/../dotfiles/state.json, "
       "which does not exist"},
      {"dangling at the end of a chain",
       {{"home/state.json", "hop"}, {"home/hop", "{dir}/dotfiles/state.json"}},
       std::errc::no_such_file_or_directory,
       "could not write {dir}/home/state.json: its link leads to {dir}/dotfiles/state.json, which does not exist"},
      {"a loop",
       {{"home/state.json", "hop"}, {"home/hop", "state.json"}},
       std::errc::too_many_symbolic_link_levels,
       "could not follow the link at {dir}/home/state.json: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto filled = [&](std::string text) {
      for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.path().native());
      return text;
    };
    for (const char* sub : {"home", "dotfiles"}) fs::create_directories(dir.path() / sub);
    for (const auto& [link, to] : c.links) fs::create_symlink(filled(to), dir.path() / link);

    // create_parent is on, yet nothing may be created: the refusal comes before any directory is
    // made.
    auto written = write_atomically(dir.path() / "home/state.json", "new", {.mode = 0600, .create_parent = true});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, c.code);
    EXPECT_EQ(written.error().message, filled(c.message));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "home/state.json"));
    // home holds only the links themselves, so no file was made in place of the link.
    EXPECT_EQ(entries(dir.path() / "home").size(), c.links.size());
    EXPECT_TRUE(entries(dir.path() / "dotfiles").empty());
  }
}

// Something already at a temporary name — a planted symlink or a file left by
// a crash — is skipped, never written through, and left where it is.
TEST(AtomicFile, ExistingEntryAtATemporaryNameIsNeitherFollowedNorReused) {
  // A symlink case checks that a planted name is never written through; a leftover case checks
  // that an old file is never reused.
  struct Case {
    const char* name;
    bool symlink;
  };
  for (const Case c : {Case{"symlink", true}, Case{"leftover", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    const fs::path planted = dir.path() / ".trust.json.planted";
    write_plain(victim, "precious");
    if (c.symlink) {
      fs::create_symlink(victim, planted);
    } else {
      write_plain(planted, "stale");
    }
    std::vector<int> attempts;
    // Attempt 0 names the planted entry and every later attempt names a fresh one, so `attempts`
    // records how many tries were made.
    auto namer = [&](std::string_view file_name, int attempt) {
      attempts.push_back(attempt);
      EXPECT_EQ(file_name, "trust.json");
      return attempt == 0 ? std::string(".trust.json.planted") : std::string(".trust.json.fresh");
    };
    const fs::path target = dir.path() / "trust.json";
    ASSERT_TRUE(detail::write_atomically(target, "new", {}, namer).has_value());
    EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(fs::is_symlink(planted), c.symlink);
    if (!c.symlink) {
      EXPECT_EQ(read_file(planted), "stale");
    }
    // After the rename the fresh temporary name is gone as well.
    EXPECT_FALSE(fs::exists(dir.path() / ".trust.json.fresh"));
  }
}

// The namer returns the same taken name on every attempt, so the write ends with EEXIST and no
// target is made.
TEST(AtomicFile, GivesUpWhenEveryTemporaryNameIsTaken) {
  TempDir dir;
  write_plain(dir.path() / ".taken", "x");
  auto namer = [](std::string_view, int) { return std::string(".taken"); };
  auto written = detail::write_atomically(dir.path() / "f", "new", {}, namer);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dir.path() / "f"));
}

// The rename fails here only after the temporary file has been written, which tests that the
// cleanup path removes it.
TEST(AtomicFile, FailureLeavesTheTargetIntactAndNoTemporaryFile) {
  TempDir dir;
  // rename fails when the target is a non-empty directory: the temporary file
  // was already written and must be removed again.
  const fs::path busy = dir.path() / "busy";
  fs::create_directory(busy);
  write_plain(busy / "inside", "kept");
  auto written = write_atomically(busy, "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message.rfind("could not replace " + busy.native() + ": ", 0), 0u)
      << written.error().message;
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"busy"});
  EXPECT_EQ(read_file(busy / "inside"), "kept");

  // A parent that is a file.
  const fs::path file = dir.path() / "plain";
  write_plain(file, "x");
  // Without create_parent, the parent is opened as a directory and found to be a file, so the
  // failure is reported against the temporary file's creation.
  written = write_atomically(file / "child", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::not_a_directory);
  EXPECT_EQ(written.error().message,
            "could not create a temporary file beside " + (file / "child").native() +
                ": Not a directory");
  EXPECT_EQ(read_file(file), "x");
}

TEST(AtomicFile, UnwritableDirectoryLeavesTheTargetIntact) {
  // Run without privilege, since a privileged process is not stopped by a directory's permission
  // bits.
  testing::run_unprivileged([] {
    TempDir dir;
    const fs::path target = dir.path() / "config.toml";
    write_plain(target, "old");
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto written = write_atomically(target, "new");
    // Permissions are restored before any ASSERT, so the TempDir can be removed even when the test
    // fails.
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, std::errc::permission_denied);
    EXPECT_EQ(written.error().message, "could not create a temporary file beside " +
                                           target.native() + ": Permission denied");
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});
  });
}

TEST(AtomicFile, CreatesMissingParentsOnlyWhenAsked) {
  TempDir dir;
  const fs::path target = dir.path() / "home" / "sessions" / "meta.json";
  // Without create_parent, opening the missing directory fails with ENOENT.
  auto refused = write_atomically(target, "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, std::errc::no_such_file_or_directory);

  // mkdir with 0700 under umask 022 keeps 0700; both new levels get parent_mode.
  const mode_t old_umask = ::umask(022);
  AtomicWriteOptions options;
  options.create_parent = true;
  auto written = write_atomically(target, "{}", options);
  ::umask(old_umask);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(mode_of(dir.path() / "home"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "home" / "sessions"), 0700u);
}

TEST(AtomicFile, RefusesATargetWithoutAFileName) {
  TempDir dir;
  // A trailing separator leaves an empty file name, which is refused with EISDIR before anything
  // is opened.
  auto written = write_atomically(dir.path() / "sub" / "", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::is_a_directory);
}

// Only the writer's own temporary names for that target go: not another
// target's, not the lock, not the target itself.
TEST(AtomicFile, RemovesTheTemporaryFilesOfADeadWriter) {
  TempDir dir;
  const fs::path target = dir.path() / "state.json";
  write_plain(target, "{}");
  const std::string abandoned = detail::default_temp_name("state.json", 0);
  // Only the first two names fit ".state.json." followed by decimal digits, ".", lowercase hex and
  // ".tmp". The lock has no ".tmp" suffix, ".other.json." has the wrong prefix, "x" is not
  // decimal, and the last name lacks the leading dot.
  for (const std::string& name : {abandoned, std::string(".state.json.12.ab.tmp"), std::string(".state.json.lock"),
                                  std::string(".other.json.12.ab.tmp"), std::string(".state.json.x.ab.tmp"),
                                  std::string("state.json.12.ab.tmp")}) {
    write_plain(dir.path() / name, "torn");
  }
  ASSERT_TRUE(remove_abandoned_temp_files(target).has_value());
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".other.json.12.ab.tmp", ".state.json.lock",
                                                           ".state.json.x.ab.tmp", "state.json",
                                                           "state.json.12.ab.tmp"}));
}

TEST(AppendFile, CreatesWithItsModeAndAppendsAcrossOpenings) {
  TempDir dir;
  const fs::path path = dir.path() / "sessions" / "rollout.jsonl";
  // With umask 0, the 0600 seen afterwards is the requested mode and not the effect of a narrowing
  // umask.
  const mode_t old_umask = ::umask(0);
  {
    auto file = AppendFile::open(path, {.mode = 0600, .create_parent = true});
    ASSERT_TRUE(file.has_value()) << file.error().message;
    ASSERT_TRUE(file->append("one\n").has_value());
    ASSERT_TRUE(file->sync().has_value());
  }
  ::umask(old_umask);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);

  // A mode of 0640 set by hand: the reopen with the default options must not change it, because
  // its create attempt fails with EEXIST and so no mode is set.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto again = AppendFile::open(path);
  ASSERT_TRUE(again.has_value());
  // The descriptor moves with the object, and the appends land after the bytes of the first
  // opening.
  AppendFile moved = std::move(*again);
  ASSERT_TRUE(moved.append("two\n").has_value());
  EXPECT_EQ(read_file(path), "one\ntwo\n");
  EXPECT_EQ(mode_of(path), 0640u);  // an existing file keeps its mode
}

TEST(AppendFile, RefusesToOpenThroughASymlink) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  const fs::path path = dir.path() / "history.jsonl";
  write_plain(victim, "precious");
  fs::create_symlink(victim, path);
  // O_NOFOLLOW on a final symlink makes the open fail with ELOOP, so the victim is never touched.
  auto file = AppendFile::open(path);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(file.error().message.rfind("could not open " + path.native() + ": ", 0), 0u);
  EXPECT_EQ(read_file(victim), "precious");
}

}  // namespace
}  // namespace vesk::support
