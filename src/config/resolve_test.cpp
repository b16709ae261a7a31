/*
 * Checks how the home and workspace roots are resolved. The VeskHome cases set real environment
 * variables through ScopedEnv, each inside its own block so the earlier values come back before
 * the next case starts. The detail overloads take injected HomeSources to reach homes that neither
 * HOME nor the account database would give on a real machine. The WorkspaceRoot cases build a
 * small tree in a temporary directory (a `.git` directory, a `.git` file, a tree without one, and
 * a symlink into the repository) and compare the resolved roots with paths built under that
 * directory.
 */
#include "config/resolve.hpp"

#include <gtest/gtest.h>

#include "config/test_files.hpp"

namespace vesk::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(VeskHome, ComesFromVeskHomeOrTheUsersHome) {
  {
    // The trailing slash survives, since VESK_HOME is taken exactly as written and is not joined
    // or normalised.
    ScopedEnv home("VESK_HOME", "/srv/agent-home/");
    EXPECT_EQ(vesk_home()->str(), "/srv/agent-home/");
  }
  {
    // A relative value is refused, and the message quotes it as given.
    ScopedEnv home("VESK_HOME", "relative/dir");
    EXPECT_EQ(vesk_home().error().message(), "expected an absolute path, got relative/dir");
  }
  {
    // An empty VESK_HOME still counts as present: it does not fall back to HOME even though HOME
    // is set, and fails the absolute check with nothing after "got ".
    ScopedEnv home("VESK_HOME", "");
    ScopedEnv user("HOME", "/Users/x");
    EXPECT_EQ(vesk_home().error().message(), "expected an absolute path, got ");
  }
  {
    // Passing nullptr unsets VESK_HOME, so the home comes from HOME joined with ".vesk", and
    // user_home_dir returns HOME itself.
    ScopedEnv home("VESK_HOME", nullptr);
    ScopedEnv user("HOME", "/Users/x");
    EXPECT_EQ(vesk_home()->str(), "/Users/x/.vesk");
    EXPECT_EQ(user_home_dir(), "/Users/x");
  }
  {
    // A trailing slash on HOME does not double the separator: "/Users/x/" joined with ".vesk"
    // gives "/Users/x/.vesk".
    ScopedEnv home("VESK_HOME", nullptr);
    ScopedEnv user("HOME", "/Users/x/");
    EXPECT_EQ(vesk_home()->str(), "/Users/x/.vesk");
  }
  {
    // An absolute value can still be refused, and then with an error of the path kind rather than
    // the absolute-path message checked above.
    ScopedEnv home("VESK_HOME", "/srv/\xff");
    EXPECT_EQ(vesk_home().error().kind(), ConfigErrorKind::path);
  }
}

TEST(VeskHome, WithoutAnyHomeItCannotBeDetermined) {
  // Both lookups yield none, so vesk_home fails with its own message and user_home_dir has no
  // value.
  const detail::HomeSources nowhere{[](const char*) { return std::optional<std::string>(); },
                                    [] { return std::optional<std::string>(); }};
  EXPECT_EQ(detail::vesk_home(nowhere).error().message(), "could not determine the home directory");
  EXPECT_FALSE(detail::user_home_dir(nowhere).has_value());

  // HOME set but empty is treated like an unset one, so the account database's home is used.
  const detail::HomeSources account_only{[](const char* name) {
                                           return std::string(name) == "HOME" ? std::optional<std::string>("")
                                                                              : std::nullopt;
                                         },
                                         [] { return std::optional<std::string>("/home/acct"); }};
  EXPECT_EQ(detail::vesk_home(account_only)->str(), "/home/acct/.vesk");

  // A relative HOME is not refused on its own; the check fails on the joined "rel/.vesk", and the
  // message names that joined path.
  const detail::HomeSources relative{[](const char* name) {
                                       return std::string(name) == "HOME" ? std::optional<std::string>("rel")
                                                                          : std::nullopt;
                                     },
                                     [] { return std::optional<std::string>(); }};
  EXPECT_EQ(detail::vesk_home(relative).error().message(), "expected an absolute path, got rel/.vesk");
}

TEST(WorkspaceRoot, IsTheNearestDirectoryHoldingGit) {
  TempDir dir;
  fs::create_directories(dir.path() / "repo/.git");
  fs::create_directories(dir.path() / "repo/src/lib");
  fs::create_directories(dir.path() / "linked/sub");
  testing::write_file(dir.path() / "linked/.git", "gitdir: /elsewhere\n");
  fs::create_directories(dir.path() / "plain/a");
  // "shortcut" points at repo/src. Resolving follows the link, so the root found is repo even
  // though the parent directory of "shortcut" holds no .git.
  fs::create_directory_symlink(dir.path() / "repo/src", dir.path() / "shortcut");

  // The search climbs two levels from repo/src/lib before it finds repo/.git.
  EXPECT_EQ(resolve_workspace_root((dir.path() / "repo/src/lib").native())->str(),
            (dir.path() / "repo").native());
  EXPECT_EQ(resolve_workspace_root((dir.path() / "repo").native())->str(), (dir.path() / "repo").native());
  // Here .git is a regular file, and it marks the root all the same.
  EXPECT_EQ(resolve_workspace_root((dir.path() / "linked/sub").native())->str(),
            (dir.path() / "linked").native());
  EXPECT_EQ(resolve_workspace_root((dir.path() / "shortcut").native())->str(),
            (dir.path() / "repo").native());
  // The ".." is resolved before the search, so this gives the same root as repo/src/lib.
  EXPECT_EQ(resolve_workspace_root((dir.path() / "repo/src/lib/../lib").native())->str(),
            (dir.path() / "repo").native());
  // No .git anywhere above a fresh temporary directory: the directory itself.
  EXPECT_EQ(resolve_workspace_root((dir.path() / "plain/a").native())->str(),
            (dir.path() / "plain/a").native());
}

// A missing directory fails with "could not read <path as given>: <system message>", and the
// system message is also available on its own as the cause.
TEST(WorkspaceRoot, AMissingDirectoryIsAReadErrorNamingIt) {
  TempDir dir;
  const std::string missing = (dir.path() / "nope").native();
  auto root = resolve_workspace_root(missing);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().message(), "could not read " + missing + ": No such file or directory");
  EXPECT_EQ(root.error().cause(), "No such file or directory");
}

}  // namespace
}  // namespace vesk::config
