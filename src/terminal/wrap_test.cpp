/*
 * Runs both wrapping functions on one table of cases, each listing the row texts expected from
 * wrap_anywhere and from wrap_words_by_columns. Every row is also checked to have the width
 * display_width gives its bytes, and only a row holding a single cluster may exceed the width. A
 * separate test checks expand_tabs against literal expansions.
 */
#include "terminal/wrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "terminal/grapheme.hpp"

namespace vesk::terminal {
namespace {

struct WrapCase {
  const char* name;
  std::string text;
  std::uint16_t width;
  std::vector<std::string> anywhere;
  std::vector<std::string> words;
};

// Lets gtest print a failing parameter by its name instead of the struct's bytes.
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

// Turns byte ranges back into their text so expectations read as strings.
std::vector<std::string> texts_of(std::string_view text, const std::vector<WrappedRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.emplace_back(text.substr(row.begin, row.end - row.begin));
  return out;
}

class WrapTable : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapTable, BreaksIntoRowsThatFit) {
  const WrapCase& c = GetParam();
  const auto anywhere = wrap_anywhere(c.text, c.width);
  const auto words = wrap_words_by_columns(c.text, c.width);
  EXPECT_EQ(texts_of(c.text, anywhere), c.anywhere);
  EXPECT_EQ(texts_of(c.text, words), c.words);
  // Each row's width is the cells its text takes, and only a lone cluster
  // may pass the width.
  for (const auto* rows : {&anywhere, &words}) {
    for (const auto& row : *rows) {
      const std::string_view text = std::string_view(c.text).substr(row.begin, row.end - row.begin);
      EXPECT_EQ(row.width, display_width(text)) << text;
      // A width of 0 counts as 1 here, as the wrappers treat it.
      if (row.width > std::max<std::uint16_t>(c.width, 1)) {
        EXPECT_EQ(graphemes(text).size(), 1u) << text;
      }
    }
  }
}

// Example, two_words_need_the_space at width 4: wrap_anywhere fills "ab c" and carries "d";
// wrap_words_by_columns needs 2 + 1 + 2 = 5 cells for "ab cd", so it breaks after "ab" and drops
// the space.
const WrapCase kWrapCases[] = {
    {"empty_gives_one_empty_row", "", 5, {""}, {""}},
    {"letters", "abcdefg", 3, {"abc", "def", "g"}, {"abc", "def", "g"}},
    {"zero_width_counts_as_one", "ab", 0, {"a", "b"}, {"a", "b"}},
    {"wide_characters_never_split", "中中中", 4, {"中中", "中"}, {"中中", "中"}},
    {"wide_character_moves_to_next_row", "a中", 2, {"a", "中"}, {"a", "中"}},
    {"too_wide_cluster_stands_alone", "中x", 1, {"中", "x"}, {"中", "x"}},
    {"combining_marks_stay_with_base", "e\xcc\x81" "e\xcc\x81" "e\xcc\x81", 2,
     {"e\xcc\x81" "e\xcc\x81", "e\xcc\x81"}, {"e\xcc\x81" "e\xcc\x81", "e\xcc\x81"}},
    {"controls_take_their_stand_in_cell", "\t\x1b\x07", 2, {"\t\x1b", "\x07"}, {"\t\x1b", "\x07"}},
    {"words_break_at_spaces", "hello world foo", 11, {"hello world", " foo"}, {"hello world", "foo"}},
    {"leading_and_inner_spaces_stay", "  a  b", 10, {"  a  b"}, {"  a  b"}},
    {"two_words_need_the_space", "ab cd", 4, {"ab c", "d"}, {"ab", "cd"}},
    {"two_words_fit_with_the_space", "ab cd", 5, {"ab cd"}, {"ab cd"}},
    {"trailing_spaces_that_do_not_fit_go", "ab   ", 3, {"ab ", "  "}, {"ab"}},
    {"long_word_is_broken", "ab cdefgh", 4, {"ab c", "defg", "h"}, {"ab", "cdef", "gh"}},
    {"wide_words", "中文 字", 4, {"中文", " 字"}, {"中文", "字"}},
    {"ascii_around_wide", "ab中cd", 3, {"ab", "中c", "d"}, {"ab", "中c", "d"}},
    {"mark_after_a_long_ascii_run", "abce\u0301f", 4, {"abce\u0301", "f"}, {"abce\u0301", "f"}},
    {"flag_takes_two_cells", "a\U0001F1EF\U0001F1F5b", 2, {"a", "\U0001F1EF\U0001F1F5", "b"},
     {"a", "\U0001F1EF\U0001F1F5", "b"}},
    {"zero_width_space_takes_no_cell", "ab\u200bcd", 4, {"ab\u200bcd"}, {"ab\u200bcd"}},
};

// Each case's name becomes its test name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WrapTable, ::testing::ValuesIn(kWrapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A tab moves to the next multiple of eight cells of its line, counted as
// the terminal counts them: wide characters two cells each.
TEST(ExpandTabs, ToTheNextStopOfTheLine) {
  // Example: "ab\tc" reaches column 2, so the tab becomes 8 - 2 % 8 = 6 spaces; "中文\tx" reaches
  // column 4 and gets 4.
  const std::pair<std::string, std::string> cases[] = {
      {"\treturn 1", "        return 1"},
      {"ab\tc", "ab      c"},
      {"abcdefgh\tx", "abcdefgh        x"},
      {"中文\tx", "中文    x"},
      {"a\t\tb", "a               b"},
      {"no tabs", "no tabs"},
      {"\x1b\t", "\x1b       "},  // other controls stay, one stand-in cell each
  };
  for (const auto& [line, expanded] : cases) EXPECT_EQ(expand_tabs(line), expanded) << line;
}

}  // namespace
}  // namespace vesk::terminal
