/*
 * Tests the glob matcher, the reading of ignore files and the glob overrides through tables of
 * pattern, path and expected answer. A timing check makes sure matching stays fast on patterns
 * that would blow up a backtracking matcher. Failures print the case so a broken row can be found.
 */
#include "walk/ignore_rules.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "walk/ignore_glob.hpp"

namespace vesk::walk {
namespace {

// One row: the pattern, the path tested against it and whether it should match.
struct GlobCase {
  const char* pattern;
  const char* path;
  bool matches;
};

// Without braces, as in ignore files, '*' and '?' never cross '/', '**' spans directories only as
// a whole component, and a class never matches '/'.
TEST(IgnoreGlob, MatchesAsGitsWildmatchWithSlashesSignificant) {
  // The two '?' rows differ only in pattern: the path holds a two-byte character, so one '?' fails
  // and two succeed.
  const std::vector<GlobCase> cases = {
      {"foo", "foo", true},
      {"foo", "fo", false},
      {"*.log", "a.log", true},
      {"*.log", ".log", true},
      {"*.log", "dir/a.log", false},  // '*' does not cross '/'
      {"a*", "abc", true},
      {"a*", "a/b", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c",
       "a\xC3\xA9"
       "c",
       false},  // '?' is one byte, as in git
      {"a??c",
       "a\xC3\xA9"
       "c",
       true},
      {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
      {"*", "anything", true},
      {"*", "a/b", false},
      {"**", "a/b/c", true},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"**/foo", "a/bfoo", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**", "a/x", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"a**b", "axxb", true},  // not between slashes: an ordinary star
      {"a**b", "ax/xb", false},
      {"x/**b", "x/y/b", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[]]", "]", true},
      {"[]a]", "a", true},
      {"[a-]", "-", true},
      {"[!/]", "/", false},
      {"a[/]b", "a/b", false},  // a class never matches '/'
      {"[[:digit:]]x", "7x", true},
      {"[[:digit:]]x", "ax", false},
      {"[[:alpha:][:digit:]]", "Q", true},
      {"[[:space:]]", " ", true},
      {"[x[:upper:]]", "x", true},
      {"[[:upper:]]", "x", false},
      {"[[:xdigit:]]", "f", true},
      {"[[:punct:]]", "!", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\[a]", "[a]", true},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      {"[\\]]", "]", true},
      {"{a,b}", "{a,b}", true},  // no braces in ignore files
      {"", "", true},
  };
  for (const auto& c : cases) {
    auto glob = IgnoreGlob::compile(c.pattern);
    // ASSERT stops the test at a pattern that fails to compile, before glob is dereferenced.
    ASSERT_TRUE(glob.has_value()) << c.pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(c.path), c.matches) << c.pattern << " vs " << c.path;
  }
}

// GlobSyntax{.braces = true} turns on {a,b} alternatives, which may nest or hold an empty branch;
// a '{' that is escaped or inside a class stays literal.
TEST(IgnoreGlob, BracesGiveAlternativesWhenAsked) {
  const GlobSyntax braces{.braces = true};
  const std::vector<GlobCase> cases = {
      {"*.{ts,tsx}", "a.ts", true},
      {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},
      {"{src,lib}/**/*.rs", "lib/a/b.rs", true},
      {"{src,lib}/**/*.rs", "lib/b.rs", true},
      {"{src,lib}/**/*.rs", "bin/b.rs", false},
      {"a{b,{c,d}}e", "ade", true},
      {"a{,x}b", "ab", true},
      {"\\{a,b}", "{a,b}", true},
      {"[{]", "{", true},
  };
  for (const auto& c : cases) {
    auto glob = IgnoreGlob::compile(c.pattern, braces);
    ASSERT_TRUE(glob.has_value()) << c.pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(c.path), c.matches) << c.pattern << " vs " << c.path;
  }
}

// Each broken pattern must fail with exactly the short text that the error lists show; the brace
// rows need braces enabled.
TEST(IgnoreGlob, RefusesBrokenPatternsWithAShortReason) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"[abc", "unclosed character class"},
      {"a[", "unclosed character class"},
      {"[!", "unclosed character class"},
      {"[[:alpha:]", "unclosed character class"},
      {"[[:nope:]]", "unknown character class `[:nope:]`"},
      {"abc\\", "dangling backslash"},
  };
  for (const auto& [pattern, message] : cases) {
    auto glob = IgnoreGlob::compile(pattern);
    ASSERT_FALSE(glob.has_value()) << pattern;
    EXPECT_EQ(glob.error(), message) << pattern;
  }
  auto unclosed = IgnoreGlob::compile("*.{ts,tsx", GlobSyntax{.braces = true});
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error(), "unclosed alternative group");
  // Four groups of four and one of two expand to 4·4·4·4·2 = 512 alternatives, which compile
  // refuses.
  auto many = IgnoreGlob::compile("{a,b,c,d}{a,b,c,d}{a,b,c,d}{a,b,c,d}{a,b}", GlobSyntax{.braces = true});
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error(), "too many alternatives");
}

TEST(IgnoreGlob, HostilePatternsMatchInLinearTime) {
  // A backtracking matcher takes exponential time on these.
  std::string pattern;
  // 30 stars, then a 'b', against 20000 'a's with no 'b': a backtracking search would try vastly
  // many splits before failing.
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "*b";
  std::string text(20000, 'a');
  std::string deep_pattern;
  for (int i = 0; i < 30; ++i) deep_pattern += "**/a/";
  deep_pattern += "b";
  std::string deep_text;
  for (int i = 0; i < 3000; ++i) deep_text += "a/";
  deep_text += "c";

  // CPU time, so a loaded machine cannot fail it.
  const std::clock_t start = std::clock();
  EXPECT_FALSE(IgnoreGlob::compile(pattern)->matches(text));
  EXPECT_FALSE(IgnoreGlob::compile(deep_pattern)->matches(deep_text));
  // Both matches together must finish within 2 seconds.
  EXPECT_LT(double(std::clock() - start) / CLOCKS_PER_SEC, 2.0);
}

// One row for a whole rules file: the file text, the path, whether it is a directory, and the
// expected answer.
struct RuleCase {
  const char* rules;
  const char* path;
  bool is_dir;
  IgnoreMatch expected;
};

TEST(IgnoreRules, ReadLinesAsGitDoes) {
  using enum IgnoreMatch;
  // A pattern without '/' matches the name at any depth, a leading or middle '/' anchors it to the
  // rules' directory, and a trailing '/' limits it to directories. The later rule wins, and only
  // unescaped trailing spaces are trimmed. With "*.txt" then "!/a.txt", a.txt is allowed but
  // sub/a.txt is ignored, since the anchored '!' rule only reaches the top.
  const std::vector<RuleCase> cases = {
      {"*.log\n", "a.log", false, ignore},
      {"*.log\n", "sub/dir/a.log", false, ignore},  // no slash: the name at any depth
      {"*.log\n!keep.log\n", "keep.log", false, allow},
      {"!keep.log\n*.log\n", "keep.log", false, ignore},  // the later rule wins
      {"/top\n", "top", false, ignore},
      {"/top\n", "sub/top", false, none},  // a leading slash anchors
      {"a/b\n", "a/b", false, ignore},
      {"a/b\n", "x/a/b", false, none},  // a middle slash anchors too
      {"build/\n", "build", true, ignore},
      {"build/\n", "build", false, none},  // directories only
      {"build/\n", "x/build", true, ignore},
      {"doc/frotz/\n", "doc/frotz", true, ignore},
      {"doc/frotz/\n", "a/doc/frotz", true, none},
      {"**/logs\n", "deep/er/logs", true, ignore},
      {"logs/**\n", "logs/x/y", false, ignore},
      {"logs/**\n", "logs", true, none},
      {"a/**/b\n", "a/b", false, ignore},
      {"# comment\n", "# comment", false, none},
      {"\\#hash\n", "#hash", false, ignore},
      {"\\!bang\n", "!bang", false, ignore},
      {"trailing   \n", "trailing", false, ignore},
      {"space\\ \n", "space ", false, ignore},
      {"space\\ \n", "space", false, none},
      {"tab\t\n", "tab\t", false, ignore},  // only spaces are trimmed
      {"crlf\r\n", "crlf", false, ignore},
      {"\xEF\xBB\xBF"
       "bom\n",
       "bom", false, ignore},
      {"\n\n   \n", "anything", false, none},
      {"!\n", "!", false, none},
      {"[abc\nok\n", "ok", false, ignore},  // a broken line is left out, the rest stays
      {"[abc\n", "[abc", false, none},
      {"*.txt\n!/a.txt\n", "a.txt", false, allow},
      {"*.txt\n!/a.txt\n", "sub/a.txt", false, ignore},
  };
  for (const auto& c : cases) {
    // parse is called without an error list, so broken lines are dropped silently.
    const IgnoreRules rules = IgnoreRules::parse(c.rules);
    EXPECT_EQ(rules.match(c.path, c.is_dir), c.expected) << "rules `" << c.rules << "` path " << c.path;
  }
}

TEST(IgnoreRules, DescribesLinesThatDoNotCompile) {
  std::vector<std::string> errors;
  IgnoreRules::parse("ok\n[abc\nfine\nx\\\n", &errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "line 2: `[abc`: unclosed character class");
  EXPECT_EQ(errors[1], "line 4: `x\\`: dangling backslash");
}

TEST(GlobOverrides, PlainGlobsLetThroughOnlyWhatTheyMatch) {
  using enum IgnoreMatch;
  struct Case {
    std::vector<std::string> globs;
    const char* path;
    bool is_dir;
    IgnoreMatch expected;
  };
  // A plain glob gives allow for what it matches and ignore for other files, while a '!' glob
  // gives ignore. An empty or comment line adds no rule and so decides nothing. With "*.md" then
  // "!secret.md", the later '!' rule wins for secret.md.
  const std::vector<Case> cases = {
      {{"*.md"}, "a.md", false, allow},
      {{"*.md"}, "docs/deep/a.md", false, allow},
      {{"*.md"}, "a.txt", false, ignore},
      {{"*.md"}, "docs", true, none},  // directories are still entered
      {{"docs/*.md"}, "docs/a.md", false, allow},
      {{"docs/*.md"}, "x/docs/a.md", false, ignore},
      {{"docs/*.md"}, "docs/sub/a.md", false, ignore},
      {{"!*.md"}, "a.md", false, ignore},
      {{"!*.md"}, "a.txt", false, none},
      {{"*.{ts,tsx}"}, "a.tsx", false, allow},
      {{""}, "a.txt", false, none},
      {{"# not a glob"}, "a.txt", false, none},
      {{"*.md", "!secret.md"}, "secret.md", false, ignore},
  };
  for (const auto& c : cases) {
    // build must succeed for every row, or the row's error is printed.
    auto overrides = GlobOverrides::build(c.globs);
    ASSERT_TRUE(overrides.has_value()) << overrides.error();
    EXPECT_EQ(overrides->match(c.path, c.is_dir), c.expected) << c.globs.front() << " vs " << c.path;
  }
}

TEST(GlobOverrides, RefusesAGlobThatDoesNotCompile) {
  // The first glob is fine; the second makes build fail as a whole with the glob's error text.
  auto overrides = GlobOverrides::build({"*.md", "src/[a-"});
  ASSERT_FALSE(overrides.has_value());
  EXPECT_EQ(overrides.error(), "unclosed character class");
}

}  // namespace
}  // namespace vesk::walk
