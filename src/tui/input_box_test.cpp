/*
 * Checks InputBox's edits, queries and wrapping. Most edits go through one table: each case builds
 * a box by setting its public fields, runs one operation, and compares the lines, row and column
 * afterward. Separate tests cover taking the text, the character before the cursor, the cells
 * before the cursor, and the rows and cursor position at a width. The last test changes a line
 * after its rows were cached and checks that the rows then match those of a box that wraps the new
 * text from scratch.
 */
#include "tui/input_box.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vesk::tui::input {
namespace {

using Lines = std::vector<std::string>;

// Sets the public fields directly instead of going through the edit operations, so a case can
// start with no lines at all or with a column past its line's end, which typing could not produce.
InputBox box_of(Lines lines, std::size_t row, std::size_t column) {
  InputBox box;
  box.lines = std::move(lines);
  box.row = row;
  box.column = column;
  return box;
}

// One table row: the starting lines and cursor, the single edit to run on them, and the lines and
// cursor expected afterward.
struct EditCase {
  const char* name;
  Lines lines;
  std::size_t row, column;
  std::function<void(InputBox&)> edit;
  Lines want_lines;
  std::size_t want_row, want_column;
};

// Found by googletest through argument-dependent lookup, so a failing case is reported by its name
// rather than as raw bytes of the struct, whose std::function member has no printer.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class InputBoxEdit : public ::testing::TestWithParam<EditCase> {};

// Checks all three public fields, so an edit that leaves the right text but moves the cursor
// wrongly still fails.
TEST_P(InputBoxEdit, LeavesLinesAndCursor) {
  const EditCase& c = GetParam();
  InputBox box = box_of(c.lines, c.row, c.column);
  c.edit(box);
  EXPECT_EQ(box.lines, c.want_lines);
  EXPECT_EQ(box.row, c.want_row);
  EXPECT_EQ(box.column, c.want_column);
}

// Columns count characters, not bytes. For example, in insert_text_drops_controls_and_counts_chars
// the cursor starts at 1, "é" and "中" are kept and the other two are dropped, so it ends at 1 + 2
// = 3, although 5 bytes went in. In replace_range_puts_cursor_after_text, bytes [4, 7) of "see @sr
// now" are "@sr"; the 13 characters of "src/main.cpp " replace them, so the cursor lands at 4 + 13
// = 17.
const EditCase kEditCases[] = {
    {"first_char_makes_first_line", {}, 0, 0, [](InputBox& b) { b.insert_char(U'x'); }, {"x"}, 0, 1},
    {"typed_control_chars_are_dropped", {"ab"}, 0, 1,
     [](InputBox& b) {
       // Three keys typed one by one at column 1; the case expects none of them to reach the line
       // and the cursor to stay where it was.
       b.insert_char(U'\t');
       b.insert_char(0x85);
       b.insert_char(0x1b);
     },
     {"ab"}, 0, 1},
    {"insert_text_drops_controls_and_counts_chars", {"ab"}, 0, 1, [](InputBox& b) { b.insert_text("é\x1b中\t"); },
     {"aé中b"}, 0, 3},
    {"paste_splits_every_break_kind", {}, 0, 0, [](InputBox& b) { b.insert_str("a\r\nb\rc\n"); },
     {"a", "b", "c", ""}, 3, 0},
    {"paste_drops_tabs_escape_and_c1_controls", {"xy"}, 0, 1,
     [](InputBox& b) { b.insert_str("\tq\x1b[2J\xc2\x85!"); }, {"xq[2J!y"}, 0, 6},
    {"paste_in_middle_splits_the_line", {"head tail"}, 0, 4, [](InputBox& b) { b.insert_str("1\n2"); },
     {"head1", "2 tail"}, 1, 1},
    {"newline_splits_at_cursor", {"abcd"}, 0, 2, [](InputBox& b) { b.insert_newline(); }, {"ab", "cd"}, 1, 0},
    {"backspace_joins_lines", {"ab", "cd"}, 1, 0, [](InputBox& b) { b.backspace(); }, {"abcd"}, 0, 2},
    {"backspace_removes_one_wide_char", {"a中b"}, 0, 2, [](InputBox& b) { b.backspace(); }, {"ab"}, 0, 1},
    {"backspace_at_very_start_does_nothing", {"ab"}, 0, 0, [](InputBox& b) { b.backspace(); }, {"ab"}, 0, 0},
    {"backspace_beyond_end_removes_last_char", {"abc"}, 0, 9, [](InputBox& b) { b.backspace(); }, {"ab"}, 0, 2},
    {"delete_under_cursor", {"aéb"}, 0, 1, [](InputBox& b) { b.delete_char(); }, {"ab"}, 0, 1},
    {"delete_at_end_joins_next", {"ab", "cd"}, 0, 2, [](InputBox& b) { b.delete_char(); }, {"abcd"}, 0, 2},
    {"delete_at_end_of_last_line_does_nothing", {"ab"}, 0, 2, [](InputBox& b) { b.delete_char(); }, {"ab"}, 0, 2},
    {"kill_to_end_cuts_line", {"hello", "x"}, 0, 2, [](InputBox& b) { b.kill_to_end(); }, {"he", "x"}, 0, 2},
    {"kill_to_end_never_joins", {"ab", "cd"}, 0, 2, [](InputBox& b) { b.kill_to_end(); }, {"ab", "cd"}, 0, 2},
    {"kill_to_start_cuts_line", {"x", "hello"}, 1, 3, [](InputBox& b) { b.kill_to_start(); }, {"x", "lo"}, 1, 0},
    {"kill_to_start_at_column_0_does_nothing", {"ab", "cd"}, 1, 0, [](InputBox& b) { b.kill_to_start(); },
     {"ab", "cd"}, 1, 0},
    {"delete_word_takes_spaces_and_word", {"one two  "}, 0, 9, [](InputBox& b) { b.delete_word_before(); },
     {"one "}, 0, 4},
    {"delete_word_at_column_0_does_nothing", {"a", "b"}, 1, 0, [](InputBox& b) { b.delete_word_before(); },
     {"a", "b"}, 1, 0},
    {"delete_word_stops_at_line_start_after_spaces", {"ab", "   x"}, 1, 3, [](InputBox& b) { b.delete_word_before(); },
     {"ab", "x"}, 1, 0},
    {"move_left_wraps_to_previous_line", {"abc", "d"}, 1, 0, [](InputBox& b) { b.move_left(); }, {"abc", "d"}, 0, 3},
    {"move_right_wraps_to_next_line", {"abc", "d"}, 0, 3, [](InputBox& b) { b.move_right(); }, {"abc", "d"}, 1, 0},
    {"move_right_at_end_of_last_line_stays", {"ab"}, 0, 2, [](InputBox& b) { b.move_right(); }, {"ab"}, 0, 2},
    {"move_word_left_crosses_into_previous_line", {" two", "x"}, 1, 0, [](InputBox& b) { b.move_word_left(); },
     {" two", "x"}, 0, 1},
    {"move_word_left_over_spaces_then_word", {"one two  "}, 0, 9, [](InputBox& b) { b.move_word_left(); },
     {"one two  "}, 0, 4},
    {"move_word_right_keeps_punctuation_in_word", {"foo.bar baz"}, 0, 0, [](InputBox& b) { b.move_word_right(); },
     {"foo.bar baz"}, 0, 7},
    {"move_word_right_from_line_end_to_next_word", {"a", "  bc d"}, 0, 1, [](InputBox& b) { b.move_word_right(); },
     {"a", "  bc d"}, 1, 4},
    {"move_up_clamps_column", {"ab", "cdef"}, 1, 4, [](InputBox& b) { EXPECT_TRUE(b.move_up()); }, {"ab", "cdef"}, 0,
     2},
    {"move_up_on_first_line_reports_false", {"ab"}, 0, 1, [](InputBox& b) { EXPECT_FALSE(b.move_up()); }, {"ab"}, 0,
     1},
    {"move_down_on_last_line_reports_false", {"ab", "c"}, 1, 0, [](InputBox& b) { EXPECT_FALSE(b.move_down()); },
     {"ab", "c"}, 1, 0},
    {"replace_range_puts_cursor_after_text", {"see @sr now"}, 0, 7,
     [](InputBox& b) { b.replace_line_range(4, 7, "src/main.cpp "); }, {"see src/main.cpp  now"}, 0, 17},
    {"replace_range_off_boundary_changes_nothing", {"é"}, 0, 1, [](InputBox& b) { b.replace_line_range(1, 2, "x"); },
     {"é"}, 0, 1},
    {"set_text_with_final_newline_adds_empty_line", {"old"}, 0, 1, [](InputBox& b) { b.set_text("a\r\nb\n"); },
     {"a", "b", ""}, 2, 0},
    {"set_text_empty_gives_one_empty_line", {"x", "y"}, 1, 1, [](InputBox& b) { b.set_text(""); }, {""}, 0, 0},
    {"set_text_keeps_recalled_controls", {}, 0, 0, [](InputBox& b) { b.set_text("a\tb\x07"); }, {"a\tb\x07"}, 0, 4},
};

// googletest accepts only letters, digits and underscores in generated test names, and requires
// them to be unique, so every case name is written with underscores.
INSTANTIATE_TEST_SUITE_P(Cases, InputBoxEdit, ::testing::ValuesIn(kEditCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The empty middle line of "a\n\nb" survives the round trip through text(). take_text leaves no
// lines and the cursor at 0, 0, and set_text("") leaves one empty line, which has_text still
// counts as empty.
TEST(InputBox, TextTakeAndClear) {
  InputBox box;
  EXPECT_FALSE(box.has_text());
  box.insert_str("a\n\nb");
  EXPECT_TRUE(box.has_text());
  EXPECT_EQ(box.take_text(), "a\n\nb");
  EXPECT_TRUE(box.lines.empty());
  EXPECT_EQ(box.row, 0u);
  EXPECT_EQ(box.column, 0u);
  box.set_text("");
  EXPECT_FALSE(box.has_text());
}

// Column 2 is the end of "a中", so the character before it is "中". Column 0, column 3 (past the
// line's two characters) and a box with no lines all give none.
TEST(InputBox, CharBefore) {
  EXPECT_EQ(box_of({"a中"}, 0, 2).char_before(), U'中');
  EXPECT_EQ(box_of({"a中"}, 0, 0).char_before(), std::nullopt);
  EXPECT_EQ(box_of({"a中"}, 0, 3).char_before(), std::nullopt);
  EXPECT_EQ(box_of({}, 0, 1).char_before(), std::nullopt);
}

TEST(InputBox, CursorDisplayCountsCells) {
  EXPECT_EQ(box_of({"x", "中文"}, 1, 2).cursor_display(), (CursorCell{1, 4}));
  EXPECT_EQ(box_of({"e\xcc\x81x"}, 0, 2).cursor_display(), (CursorCell{0, 1}));  // combining mark takes no cell
  EXPECT_EQ(box_of({"\tab"}, 0, 9).cursor_display(), (CursorCell{0, 3}));        // the tab's stand-in takes one
  EXPECT_EQ(box_of({}, 0, 0).cursor_display(), (CursorCell{0, 0}));
}

// At width 4 the three lines give 2 + 2 + 1 = 5 rows. The cursor at row 1, column 2 stands after
// "中中", on the break, so it is drawn at row 3 (rows 0 and 1 belong to "abcdef" and row 2 to "中中"),
// cell 0.
TEST(InputBox, WrappedRowsAndCursor) {
  // "abcdef" at 4 cells: "abcd" "ef"; "中中中" at 4: "中中" "中".
  const InputBox box = box_of({"abcdef", "中中中", ""}, 1, 2);
  EXPECT_EQ(box.wrapped_rows(4), 5u);
  EXPECT_EQ(box.wrapped_lines(4), (Lines{"abcd", "ef", "中中", "中", ""}));
  EXPECT_EQ(InputBox{}.wrapped_lines(4), Lines{""});
  EXPECT_EQ(box.wrapped_cursor(4), (CursorCell{3, 0}));  // at the break: start of the next row
  // Column 6 follows "ef" on the second row: row 1, cell 2.
  EXPECT_EQ(box_of({"abcdef"}, 0, 6).wrapped_cursor(4), (CursorCell{1, 2}));
  EXPECT_EQ(box_of({"abcd"}, 0, 4).wrapped_cursor(4), (CursorCell{0, 4}));  // after a full last row
  // "中" needs two cells, more than a width of 1, so its row holds it alone and the cursor's cell 2
  // lies past the width.
  EXPECT_EQ(box_of({"中"}, 0, 1).wrapped_cursor(1), (CursorCell{0, 2}));     // too wide: alone in its row
  EXPECT_EQ(InputBox{}.wrapped_rows(10), 1u);
  EXPECT_EQ(InputBox{}.wrapped_cursor(10), (CursorCell{0, 0}));
  // Rows 1 and 2 of the five listed above.
  EXPECT_EQ(box.wrapped_lines_between(4, 1, 2), (Lines{"ef", "中中"}));
}

// A changed line is wrapped again only from near its first change: the rows
// must be those a fresh wrap of the new text gives, wherever the change is
// and whatever it does to the clusters at a row's edge.
TEST(InputBox, RewrappingAChangedLineMatchesAFreshWrap) {
  const std::string flag = "\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5";
  const std::string half = "\xf0\x9f\x87\xaf";
  const std::string mark = "\xcc\x81";
  // A line's text before the cache is filled and the text it is changed to afterward.
  struct Edit {
    std::string before;
    std::string after;
  };
  // Changes at the start, inside and at the end of a line, cuts, a line growing from or shrinking
  // to empty, and changes that alter which bytes belong to the cluster at a row's edge.
  const Edit edits[] = {
      {"abcdefghij", "abcdefghijk"},  // typed at the end
      {"abcdefghij", "Xabcdefghij"},  // at the start
      {"abcdefghij", "abcdXefghij"},  // inside
      {"abcdefghij", "abcdefgh"},     // cut at the end
      {"abcd" + flag + "efg", "abc" + half + flag + "efg"},
      {"abc" + half + half + "efg", "abc" + half + "efg"},  // a flag loses its second half
      {"abcd" + half + "efg", "abcd" + flag + "efg"},       // a lone indicator becomes a flag
      {"abcdefgh", "abcd" + mark + "efgh"},                 // a mark joins the last cluster of a row
      {"abcdefgh中", "abcdefgh中中中"},
      {"中中中中", "中中x中中"},
      {"", "abcdef"},
      {"abcdef", ""},
  };
  for (const auto& [before, after] : edits) {
    // Width 1 puts every cluster on its own row and makes each two-cell character overflow; widths
    // 3 to 5 move the break across different parts of each line.
    for (const std::uint16_t width : {1, 3, 4, 5}) {
      // A second line keeps the changed line from being the last one, and the cursor plays no part
      // in the rows.
      InputBox box = box_of({before, "next"}, 0, 0);
      (void)box.wrapped_rows(width);
      // The call above cached the rows of `before` at this width. Assigning the field bypasses
      // every edit operation, so only the cache's comparison of its stored text with the line can
      // notice the change.
      box.lines[0] = after;
      // A new box has an empty cache, so its rows come from a full wrap of `after` and serve as
      // the reference.
      const InputBox fresh = box_of({after, "next"}, 0, 0);
      EXPECT_EQ(box.wrapped_lines(width), fresh.wrapped_lines(width)) << before << " -> " << after << " at " << width;
    }
  }
}

}  // namespace
}  // namespace vesk::tui::input
