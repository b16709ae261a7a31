#include "support/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/dir_walk_test_util.hpp"
#include "support/test_unprivileged.hpp"

namespace vesk::support {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_plain(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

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
  enum class Before { none, file, link };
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
      {ModeRule::keep_or_umask, 0666, 022, Before::link, 0600, 0644},  // the link's target says nothing
      {ModeRule::exact, 0600, 0, Before::none, 0, 0600},
      {ModeRule::exact, 0600, 022, Before::file, 0640, 0600},
      {ModeRule::exact, 0600, 022, Before::file, 0666, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << "rule " << static_cast<int>(c.rule) << " umask " << c.umask
                                      << " before " << static_cast<int>(c.before) << " " << c.before_mode);
    TempDir dir;
    const fs::path target = dir.path() / "file.json";
    const fs::path other = dir.path() / "other";
    if (c.before != Before::none) {
      const fs::path made = c.before == Before::file ? target : other;
      write_plain(made, "old");
      fs::permissions(made, static_cast<fs::perms>(c.before_mode));
      if (c.before == Before::link) fs::create_symlink(other, target);
    }
    const mode_t old_umask = ::umask(c.umask);
    auto written = write_atomically(target, "new", {.mode = c.mode, .mode_rule = c.rule});
    ::umask(old_umask);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), c.after);
  }
}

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

TEST(AtomicFile, SymlinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  const fs::path target = dir.path() / "credentials.json";
  write_plain(victim, "precious");
  fs::create_symlink(victim, target);

  ASSERT_TRUE(write_atomically(target, "secret", {.mode = 0600}).has_value());
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);
}

// Something already at a temporary name — a planted symlink or a file left by
// a crash — is skipped, never written through, and left where it is.
TEST(AtomicFile, ExistingEntryAtATemporaryNameIsNeitherFollowedNorReused) {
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
    EXPECT_FALSE(fs::exists(dir.path() / ".trust.json.fresh"));
  }
}

TEST(AtomicFile, GivesUpWhenEveryTemporaryNameIsTaken) {
  TempDir dir;
  write_plain(dir.path() / ".taken", "x");
  auto namer = [](std::string_view, int) { return std::string(".taken"); };
  auto written = detail::write_atomically(dir.path() / "f", "new", {}, namer);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dir.path() / "f"));
}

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
  written = write_atomically(file / "child", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::not_a_directory);
  EXPECT_EQ(written.error().message,
            "could not create a temporary file beside " + (file / "child").native() +
                ": Not a directory");
  EXPECT_EQ(read_file(file), "x");
}

TEST(AtomicFile, UnwritableDirectoryLeavesTheTargetIntact) {
  testing::run_unprivileged([] {
    TempDir dir;
    const fs::path target = dir.path() / "config.toml";
    write_plain(target, "old");
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto written = write_atomically(target, "new");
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
  auto refused = write_atomically(target, "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, std::errc::no_such_file_or_directory);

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

  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto again = AppendFile::open(path);
  ASSERT_TRUE(again.has_value());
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
  auto file = AppendFile::open(path);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(file.error().message.rfind("could not open " + path.native() + ": ", 0), 0u);
  EXPECT_EQ(read_file(victim), "precious");
}

}  // namespace
}  // namespace vesk::support
