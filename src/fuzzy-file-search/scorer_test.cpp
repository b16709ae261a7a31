#include "fuzzy-file-search/scorer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzzy-file-search/path_text.hpp"
#include "fuzzy-file-search/pattern.hpp"

namespace vesk::fuzzy_file_search {
namespace {

struct Path {
  std::string bytes;
  std::u32string chars;
  explicit Path(std::string b) : bytes(std::move(b)), chars(matcher_chars(bytes)) {}
  TextView view() const { return {bytes, chars}; }
};

std::optional<std::uint32_t> score_of(std::string_view query, const std::string& path) {
  Scorer scorer;
  const Path p(path);
  return scorer.score(parse_pattern(query), p.view());
}

std::vector<std::uint32_t> positions_of(std::string_view query, const std::string& path) {
  Scorer scorer;
  const Path p(path);
  std::vector<std::uint32_t> out;
  for (const auto& term : parse_pattern(query).terms) {
    if (!scorer.positions(term, p.view(), out)) break;
  }
  return out;
}

TEST(FinderPattern, TermsSplitOnWhitespaceWithEscapesAndNegation) {
  const Pattern p = parse_pattern("src  !test a\\ b \\!x Main");
  ASSERT_EQ(p.terms.size(), 5u);
  EXPECT_EQ(p.terms[0].chars, U"src");
  EXPECT_TRUE(p.terms[1].negated);
  EXPECT_EQ(p.terms[1].chars, U"test");
  EXPECT_EQ(p.terms[2].chars, U"a b");
  EXPECT_FALSE(p.terms[3].negated);
  EXPECT_EQ(p.terms[3].chars, U"!x");
  EXPECT_TRUE(p.terms[4].case_sensitive);
  EXPECT_FALSE(p.terms[0].case_sensitive);
  // A lone "!" is a term still being typed.
  EXPECT_TRUE(parse_pattern("a !").terms.size() == 1);
}

TEST(FinderPattern, SmartCaseAndSmartNormalisation) {
  struct Case {
    const char* query;
    const char* path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"readme", "README.md", true},      {"Readme", "README.md", false}, {"README", "README.md", true},
      {"cafe", "caf\xC3\xA9.txt", true},  // plain letters match accented ones
      {"caf\xC3\xA9", "cafe.txt", false},  // an accented query matches accents exactly
      {"caf\xC3\xA9", "caf\xC3\xA9.txt", true},
      {"cafe", "CAF\xC3\x89.txt", true},  // folded, then normalised
      {"main !test", "src/main_test.c", false}, {"main !test", "src/main.c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(score_of(c.query, c.path).has_value(), c.matches) << c.query << " " << c.path;
}

TEST(FinderScore, BoundariesAndSeparatorsWin) {
  // After "/" beats after "_" beats inside a word; consecutive beats scattered.
  EXPECT_GT(*score_of("main", "src/main.c"), *score_of("main", "src/x_main.c"));
  EXPECT_GT(*score_of("main", "src/x_main.c"), *score_of("main", "src/domain.c"));
  EXPECT_GT(*score_of("main", "src/main.c"), *score_of("main", "m/a/i/n.c"));
  EXPECT_GT(*score_of("fb", "FooBar"), *score_of("fb", "foobar"));
  EXPECT_FALSE(score_of("abc", "cba").has_value());
  // The start of the text counts as following a "/": the first character
  // of a one-character query scores 16 + 2 * 9.
  EXPECT_EQ(*score_of("a", "a"), 34u);
  EXPECT_EQ(*score_of("ab", "ab"), 34u + 16u + 9u);
}

TEST(FinderScore, PositionsAreTheBestAlignmentInCharacters) {
  EXPECT_EQ(positions_of("main", "domain/main.c"), (std::vector<std::uint32_t>{7, 8, 9, 10}));
  EXPECT_EQ(positions_of("sm c", "src/main.c"), (std::vector<std::uint32_t>{0, 4, 9}));
  // Decomposed "é" is one character: "x" sits at character 2, not 3.
  EXPECT_EQ(positions_of("ex", "e\xCC\x81x"), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(positions_of("x", "e\xCC\x81x"), (std::vector<std::uint32_t>{1}));
  // A negated term adds nothing; a term that does not match stops the list.
  EXPECT_EQ(positions_of("m !zz q", "main"), (std::vector<std::uint32_t>{0}));
}

// Random paths and queries: the score the matcher ranks by must be the one
// of the full table that positions come from. The paths mix runs of one
// letter in both cases, separators, accented letters (composed and
// decomposed), wide characters and bad bytes, at lengths on both sides of
// 64 bytes; the queries are mostly drawn from the path itself (so they
// match), with upper case, accents, negation and several terms.
TEST(FinderScore, ScoreAgreesWithTheFullTableOnRandomPaths) {
  std::mt19937 rng(20261214);
  const std::vector<std::string> pieces = {"a", "A", "b", "B", "m", "M", "n", "x", "ab", "aa", "/", "/", "_", ".",
                                           "-", " ", "1", "9", "\xC3\xA9", "e\xCC\x81", "\xC3\x89",
                                           "\xE6\xBC\xA2", "\xFF"};
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::size_t compared = 0;
  std::size_t matched = 0;
  for (int round = 0; round < 20000; ++round) {
    // Mostly ASCII paths, as in real trees; a fifth take the wide form.
    const bool wide = pick(5) == 0;
    const std::size_t kinds = wide ? pieces.size() : pieces.size() - 5;
    std::string path;
    const std::size_t length = 1 + pick(round % 4 == 0 ? 200 : 70);
    while (path.size() < length) {
      // Now and then any letter, in either case.
      const std::size_t piece = pick(kinds + 2);
      if (piece < kinds) {
        path += pieces[piece];
      } else {
        path += static_cast<char>((piece == kinds ? 'a' : 'A') + pick(26));
      }
    }
    const Path p(path);

    std::string query;
    const std::size_t terms = 1 + pick(3);
    for (std::size_t t = 0; t < terms; ++t) {
      if (t > 0) query += ' ';
      if (pick(8) == 0) query += '!';
      const std::size_t chars = 1 + pick(5);
      for (std::size_t c = 0; c < chars; ++c) {
        // Bytes of the path in order make a likely match; an escape keeps a
        // space inside the term.
        char ch = pick(4) == 0 ? "abmnxAB/_ 1"[pick(11)]
                               : path[std::min(path.size() - 1, c * path.size() / chars + pick(3))];
        if (static_cast<unsigned char>(ch) >= 0x80) ch = 'e';
        // Lower case half the time: the term then ignores case.
        if (ch >= 'A' && ch <= 'Z' && pick(2) == 0) ch = static_cast<char>(ch + 32);
        if (ch == ' ' || ch == '\\' || ch == '!') query += '\\';
        query += ch;
      }
    }
    if (pick(6) == 0) query += "\xC3\xA9";

    const Pattern pattern = parse_pattern(query);
    Scorer fast;
    Scorer full;
    std::optional<std::uint32_t> expected = 0;
    for (const auto& term : pattern.terms) {
      std::vector<std::uint32_t> positions;
      const auto s = full.positions(term, p.view(), positions);
      if (!s) {
        expected.reset();
        break;
      }
      *expected += *s;
    }
    ASSERT_EQ(fast.score(pattern, p.view()), expected) << "query \"" << query << "\" path \"" << path << "\"";
    ++compared;
    if (expected) ++matched;
  }
  // The draw must exercise both outcomes in earnest.
  EXPECT_GT(matched, compared / 4);
  EXPECT_LT(matched, compared * 3 / 4);
}

TEST(FinderPathText, ClustersComposeAndBadBytesStandAlone) {
  EXPECT_TRUE(matcher_chars("plain/ascii.txt").empty());
  EXPECT_EQ(matcher_chars("e\xCC\x81"), U"\u00E9");  // decomposed becomes composed
  // A ZWJ family is one character, its first code point.
  EXPECT_EQ(matcher_chars("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9/a"), U"\U0001F468/a");
  EXPECT_EQ(matcher_chars("a\xFF" "b"), U"a\uFFFDb");
}

TEST(FinderPathText, OrderPutsAsciiFirstThenCharacters) {
  const auto cmp = [](const std::string& a, const std::string& b) {
    return compare_path_text(a, matcher_chars(a), b, matcher_chars(b));
  };
  EXPECT_LT(cmp("a/x", "b/x"), 0);
  EXPECT_LT(cmp("zz", "a\xC3\xA9"), 0);
  EXPECT_LT(cmp("ab", "abc"), 0);
  EXPECT_GT(cmp("\xC3\xA9z", "\xC3\xA9" "a"), 0);
  EXPECT_EQ(cmp("same", "same"), 0);
}

}  // namespace
}  // namespace vesk::fuzzy_file_search
