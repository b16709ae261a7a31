/*
 * Checks both steps of finding the global excludes file: reading core.excludesFile out of
 * configuration text, and choosing among configuration files and defaults from a given
 * environment.
 */
#include "walk/ignore_global.hpp"

#include <gtest/gtest.h>

#include "walk/walk_test_util.hpp"

namespace vesk::walk {
namespace {

using namespace test;

TEST(GlobalExcludes, ReadsCoreExcludesFileAsGitReadsConfigurationValues) {
  // Used to expand the "~/" case to "/h/.gitignore_global".
  const std::optional<std::string> home = "/h";
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The cases cover names in any case, quoting, inline comments, line continuation and the last
  // key winning. They also cover sections other than a plain [core], and an empty value giving
  // none.
  const std::vector<Case> cases = {
      {"[core]\n\texcludesFile = /x/ignore\n", "/x/ignore"},
      {"[CORE]\nEXCLUDESFILE=/x/ignore\n", "/x/ignore"},
      {"[core]\nexcludesfile = \"/with space/f\" # comment\n", "/with space/f"},
      {"[core]\nexcludesfile = /a ; comment\n", "/a"},
      {"[core]\nexcludesfile = \"/a;b#c\"\n", "/a;b#c"},
      {"[core]\nexcludesfile = ~/.gitignore_global\n", "/h/.gitignore_global"},
      {"[core]\nexcludesfile = /first\nexcludesfile = /second\n", "/second"},
      {"[core]\nexcludesfile = /long\\\nname\n", "/longname"},
      {"[core]\nexcludesfile = \"/q\\\"uote\"\n", "/q\"uote"},
      {"[core \"sub\"]\nexcludesfile = /no\n", std::nullopt},
      {"[user]\nexcludesfile = /no\n", std::nullopt},
      {"# [core]\n; excludesfile = /no\n", std::nullopt},
      {"[core]\nexcludesfile =\n", std::nullopt},
      // git's value ends at a NUL byte.
      {std::string("[core]\nexcludesfile = /a\0/b\n", 28), "/a"},
      {"[core]\n  autocrlf = false\n[user]\n  name = x\n[core]\n  excludesfile = /later\n", "/later"},
  };
  // The case text is printed on failure to show which row broke.
  for (const auto& c : cases) EXPECT_EQ(excludes_file_in_git_config(c.text, home), c.expected) << c.text;
}

TEST(GlobalExcludes, FollowsGitsOrderOfConfigurationFilesAndDefaults) {
  TempDir t;
  const std::string dir = t.str();
  // Each configuration file names a different path, so the result shows which file was read last.
  put(t.path(), "home/.gitconfig", "[core]\nexcludesfile = /from-home\n");
  put(t.path(), "xdg/git/config", "[core]\nexcludesfile = /from-xdg\n");
  put(t.path(), "global", "[core]\nexcludesfile = /from-global\n");
  put(t.path(), "system", "[core]\nexcludesfile = /from-system\n");
  // bare-home gets no .gitconfig, so a HOME there adds nothing but the default paths.
  put(t.path(), "bare-home/.keep");
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  // In the fifth case the system file gives /from-system, but home/.gitconfig is read later and
  // gives /from-home. XDG_CONFIG_HOME set to "" counts as unset, an XDG directory that does not
  // exist still yields its default path, and with no HOME at all nothing is found.
  const std::vector<Case> cases = {
      // ~/.gitconfig is read after the XDG file, so it wins.
      {{{"HOME", dir + "/home"}, {"XDG_CONFIG_HOME", dir + "/xdg"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, "/from-home"},
      {{{"HOME", dir + "/bare-home"}, {"XDG_CONFIG_HOME", dir + "/xdg"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, "/from-xdg"},
      {{{"HOME", dir + "/home"}, {"GIT_CONFIG_GLOBAL", dir + "/global"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, "/from-global"},
      {{{"HOME", dir + "/bare-home"}, {"GIT_CONFIG_SYSTEM", dir + "/system"}}, "/from-system"},
      {{{"HOME", dir + "/home"}, {"GIT_CONFIG_SYSTEM", dir + "/system"}}, "/from-home"},
      {{{"HOME", dir + "/bare-home"}, {"GIT_CONFIG_SYSTEM", dir + "/system"}, {"GIT_CONFIG_NOSYSTEM", "true"}},
       dir + "/bare-home/.config/git/ignore"},
      {{{"HOME", dir + "/bare-home"}, {"XDG_CONFIG_HOME", dir + "/nowhere"}, {"GIT_CONFIG_NOSYSTEM", "1"}},
       dir + "/nowhere/git/ignore"},
      {{{"HOME", dir + "/bare-home"}, {"XDG_CONFIG_HOME", ""}, {"GIT_CONFIG_NOSYSTEM", "1"}},
       dir + "/bare-home/.config/git/ignore"},
      {{{"GIT_CONFIG_NOSYSTEM", "1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_global_excludes_file(Env{c.env}.lookup()), c.expected);
  }
}

}  // namespace
}  // namespace vesk::walk
