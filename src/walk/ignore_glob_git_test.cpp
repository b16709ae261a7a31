// Ignore patterns against git's own reading of them: each pattern alone in a
// .gitignore of a fresh repository, every file of a small tree asked of
// `git check-ignore --no-index`, and the same files asked of our rules. The
// patterns are the corners where a matcher most easily parts from git:
// escaped characters, `**` next to an escaped slash, and classes whose
// ranges run backwards or use '-' and ']' as members.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "walk/ignore_rules.hpp"
#include "walk/walk_test_util.hpp"

namespace vesk::walk {
namespace {

using namespace test;

const std::vector<std::string> kFiles = {"y", "ay", "x/y", "x/ay", "x/a/y", "x/a/b/y", "a/y", "p", "q", "z", ":", "0",
                                         "9", "u", "v", "t", "-", ",", "a.", "]", "[", "a", "b", "c", "ab", "a]", "a-",
                                         "[a]", "a*b", "axb", "a?", "x*", "#h", "!n", "sp ",
                                         // Each byte the C locale counts as space; git's class takes only four.
                                         "s p", "s\tp", "s\np", "s\vp", "s\fp", "s\rp"};

const char* const kPatterns[] = {
    // `**` before an escaped slash spans directories but never matches none.
    "x/**\\/y", "**\\/y", "x/**/y", "**/y", "x/**y", "x\\/y", "**\\/", "x/\\**/y",
    // Ranges that run backwards keep their first member; '-' and ']' as members.
    "[p-:]", "[u--]", "[--0]", "[z-a]", "[a-c]", "[!a-c]", "[]-a]", "[]a-]", "[a-]", "[-a]", "[!]]", "a[]]", "a[-]",
    "[\\]-a]", "[a-\\]]", "[\\--0]", "a[--0]", "a[,-.]", "[[]", "[[:digit:]-z]", "[a-[:digit:]]",
    // Escaped characters, inside and outside classes.
    "a\\*b", "\\[a]", "a\\?", "\\a\\b", "[\\a]b", "\\#h", "\\!n", "sp\\ ", "x\\*",
    // Named classes over the whitespace bytes.
    "s[[:space:]]p", "s[![:space:]]p", "s[[:blank:]]p", "s[[:cntrl:]]p"};

// Our answer for one file: a directory on its way that the rules leave out
// takes the file with it, as it does for git.
bool ours(const IgnoreRules& rules, std::string_view path) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (rules.match(path.substr(0, slash), true) == IgnoreMatch::ignore) return true;
  }
  return rules.match(path, false) == IgnoreMatch::ignore;
}

std::vector<std::string> git_ignored(const fs::path& repo, const Env& env) {
  // NUL-separated both ways: names with control characters go in and come
  // back as they are, not quoted.
  const std::vector<std::string> argv = {"git",     "-c", "core.excludesFile=", "check-ignore", "--no-index",
                                         "--stdin", "-z"};
  // "./" keeps a leading ':' from reading as pathspec magic; git answers
  // with the paths as given.
  std::string names;
  for (const auto& file : kFiles) names += "./" + file + '\0';
  const Ran ran = run_child(argv, repo, env, names);
  // 1: nothing is ignored; anything else but 0 is a failure.
  EXPECT_TRUE(ran.code == 0 || ran.code == 1) << ran.err;
  std::vector<std::string> ignored;
  for (std::string_view out = ran.out; !out.empty();) {
    const std::size_t end = out.find('\0');
    ignored.emplace_back(out.substr(2, end - 2));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return sorted(std::move(ignored));
}

TEST(IgnoreGlobAgainstGit, EachPatternIgnoresWhatGitIgnores) {
  TempDir base;
  const fs::path repo = base.path() / "repo";
  fs::create_directories(repo);
  const Env env{{{"HOME", (base.path() / "home").native()},
                 {"XDG_CONFIG_HOME", (base.path() / "xdg").native()},
                 {"GIT_CONFIG_NOSYSTEM", "1"}}};
  const Ran init = run_child({"git", "init", "-q"}, repo, env);
  ASSERT_EQ(init.code, 0) << init.err;
  for (const auto& file : kFiles) put(repo, file);

  for (const char* pattern : kPatterns) {
    put(repo, ".gitignore", std::string(pattern) + "\n");
    const std::vector<std::string> git = git_ignored(repo, env);
    const IgnoreRules rules = IgnoreRules::parse(std::string(pattern) + "\n");
    std::vector<std::string> mine;
    for (const auto& file : kFiles) {
      if (ours(rules, file)) mine.push_back(file);
    }
    EXPECT_EQ(sorted(mine), git) << "pattern `" << pattern << "`: ours " << fmt::format("{}", mine) << ", git's "
                                 << fmt::format("{}", git);
  }
}

}  // namespace
}  // namespace vesk::walk
