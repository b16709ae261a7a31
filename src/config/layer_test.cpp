/*
 * Tests ConfigLayer::discover against real files in a temporary directory. The tests check which
 * candidates become layers and in what order, how parse and read failures are reported, and that a
 * project file which is the user's file, by path or by hard link, gives one layer.
 */
#include "config/layer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "config/test_files.hpp"
#include "tests/support/test_unprivileged.hpp"

namespace vesk::config {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// The home and work subdirectories are not created here; each test makes what it needs, and the
// helpers give the three candidate paths that discover looks at.
struct Roots {
  TempDir dir;
  paths::AbsPath home = *paths::AbsPath::from_bytes((dir.path() / "home").native());
  paths::AbsPath workspace = *paths::AbsPath::from_bytes((dir.path() / "work").native());
  fs::path managed() const { return fs::path(home.str()) / "managed-config.toml"; }
  fs::path user() const { return fs::path(home.str()) / "config.toml"; }
  fs::path project() const { return fs::path(workspace.str()) / ".vesk/config.toml"; }
};

TEST(Layers, MissingFilesAreSkippedAndTheRestReadInOrder) {
  Roots r;
  // Only the workspace exists, so the absent home directory must count as missing files and not as
  // a read error.
  fs::create_directories(r.workspace.str());
  auto none = ConfigLayer::discover(r.home, r.workspace);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  write_file(r.project(), "model = \"p\"\n");
  auto one = ConfigLayer::discover(r.home, r.workspace);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].source.kind(), LayerSource::Kind::project);
  // For a path that is valid UTF-8, describe gives the path unchanged.
  EXPECT_EQ((*one)[0].source.describe(), r.project().native());

  // An empty managed file still makes a layer, with every field left unset.
  write_file(r.managed(), "");
  write_file(r.user(), "model = \"u\"\n");
  auto three = ConfigLayer::discover(r.home, r.workspace);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].source.kind(), LayerSource::Kind::managed);
  EXPECT_EQ((*three)[0].file, ConfigFile{});
  EXPECT_EQ((*three)[1].file.model, "u");
  EXPECT_EQ((*three)[2].file.model, "p");
}

TEST(Layers, ParseErrorsBeginWithTheFilesPath) {
  Roots r;
  // provider must be a string, so an integer is a parse error: the path, a colon, then the
  // reader's rendered report.
  write_file(r.user(), "provider = 1\n");
  auto layers = ConfigLayer::discover(r.home, r.workspace);
  ASSERT_FALSE(layers.has_value());
  EXPECT_EQ(layers.error().kind(), ConfigErrorKind::parse);
  EXPECT_EQ(layers.error().message(),
            r.user().native() +
                ": TOML parse error at line 1, column 12\n  |\n1 | provider = 1\n  |            ^\n"
                "invalid type: integer `1`, expected a string\n");
}

TEST(Layers, UnreadableFilesAreReadErrorsAndStopTheDiscovery) {
  Roots r;
  write_file(r.managed(), "model = \"m\"\n");
  // A directory where the user file should be is a read error, and discovery stops there, before
  // the project file that is not TOML is parsed.
  fs::create_directories(r.user());
  write_file(r.project(), "this is not toml");
  auto dir_in_place = ConfigLayer::discover(r.home, r.workspace);
  ASSERT_FALSE(dir_in_place.has_value());
  EXPECT_EQ(dir_in_place.error().message(), "could not read " + r.user().native() + ": Is a directory");

  fs::remove(r.user());
  // Contents that are not UTF-8 are reported as a read error, not a parse error.
  write_file(r.user(), "model = \"\xff\"\n");
  auto not_utf8 = ConfigLayer::discover(r.home, r.workspace);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind(), ConfigErrorKind::read);

  write_file(r.user(), "model = \"u\"\n");
  fs::remove_all(fs::path(r.workspace.str()) / ".vesk");
  // A plain file named .vesk makes the project path fail with "Not a directory", which is an error
  // and not a missing file.
  write_file(fs::path(r.workspace.str()) / ".vesk", "a file, not a directory");
  auto vesk_file = ConfigLayer::discover(r.home, r.workspace);
  ASSERT_FALSE(vesk_file.has_value());
  EXPECT_EQ(vesk_file.error().message(), "could not read " + r.project().native() + ": Not a directory");

  // This runs without privileges because a privileged process can read a file with mode 0.
  support::testing::run_unprivileged([] {
    Roots r;
    write_file(r.user(), "model = \"u\"\n");
    ::chmod(r.user().c_str(), 0);
    auto denied = ConfigLayer::discover(r.home, r.workspace);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().kind(), ConfigErrorKind::read);
    EXPECT_EQ(denied.error().message(), "could not read " + r.user().native() + ": Permission denied");
  });
}

TEST(Layers, AProjectFileThatIsTheUsersFileIsReadOnce) {
  // vesk started in the user's home with the default home: <home> is
  // ~/.vesk and the workspace is ~, so ~/.vesk/config.toml is both.
  TempDir dir;
  const auto workspace = *paths::AbsPath::from_bytes(dir.str());
  const auto home = *paths::AbsPath::from_bytes((dir.path() / ".vesk").native());
  write_file(dir.path() / ".vesk/config.toml", "approval_policy = \"never\"\n");
  auto layers = ConfigLayer::discover(home, workspace);
  ASSERT_TRUE(layers.has_value()) << layers.error().message();
  ASSERT_EQ(layers->size(), 1u);
  // The one layer is tagged user because the user candidate is read before the project one.
  EXPECT_EQ((*layers)[0].source.kind(), LayerSource::Kind::user);

  // A hard link is the same file too.
  TempDir other;
  const auto other_home = *paths::AbsPath::from_bytes((other.path() / "h").native());
  const auto other_work = *paths::AbsPath::from_bytes((other.path() / "w").native());
  write_file(other.path() / "h/config.toml", "model = \"m\"\n");
  fs::create_directories(other.path() / "w/.vesk");
  // The paths differ but the inode is the same, so only the identity check can catch this.
  fs::create_hard_link(other.path() / "h/config.toml", other.path() / "w/.vesk/config.toml");
  auto linked = ConfigLayer::discover(other_home, other_work);
  ASSERT_EQ(linked->size(), 1u);
}

}  // namespace
}  // namespace vesk::config
