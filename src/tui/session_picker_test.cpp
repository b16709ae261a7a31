/*
 * Tests the picker with four stored sessions and a fixed clock. It covers key handling step by
 * step, which fields the filter searches, the age wording and the drawn screen. offered() gives
 * two sessions of /proj with turns, one of /proj without turns and one elsewhere. So the project
 * scope shows two rows and the all scope shows four.
 */
#include "tui/session_picker.hpp"

#include <gtest/gtest.h>

#include "support/rfc3339.hpp"
#include "terminal/layout.hpp"

namespace vesk::tui::session_picker {
namespace session_picker_test {

using namespace std::chrono_literals;
using terminal::KeyCode;

// A fixed clock keeps age() stable. The offered times sit 30 seconds, 3 hours, 1 day and 28 days
// before it.
const auto kNow = support::parse_rfc3339("2026-03-01T12:00:00+00:00").value();

// sid('3') and sid('4') differ only in their first eight characters, which gives one distinct id
// per digit.
protocol::SessionId sid(char digit) {
  return protocol::SessionId::parse(std::string(8, digit) + "-0000-7000-8000-000000000000").value();
}

// Newest first: two of this project, one without turns, one elsewhere.
std::vector<ResumeChoice> offered() {
  return {
      {"2026-03-01T11:59:30+00:00", "fix the flaky test", "/proj", sid('4'), 3},
      {"2026-03-01T09:00:00+00:00", "Rename the Parser", "/proj", sid('3'), 1},
      {"2026-02-28T12:00:00+00:00", "nothing said", "/proj", sid('2'), 0},
      {"2026-02-01T12:00:00+00:00", "other work", "/elsewhere", sid('1'), 5},
  };
}

std::vector<std::string> summaries(const Picker& picker) {
  std::vector<std::string> out;
  for (const auto* row : picker.rows()) out.push_back(row->summary);
  return out;
}

// Reads the buffer back as text, one line per row with trailing blanks cut, so a whole screen can
// be compared at once.
std::string screen_text(const terminal::Buffer& b) {
  std::string out;
  for (std::uint16_t y = 0; y < b.size().rows; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < b.size().columns; ++x) row += b.at(x, y).symbol;
    while (row.ends_with(' ')) row.pop_back();
    out += row + "\n";
  }
  return out;
}

TEST(SessionPicker, KeysFilterMoveAndChoose) {
  Picker picker(offered(), "/proj", false);
  EXPECT_EQ(summaries(picker), (std::vector<std::string>{"fix the flaky test", "Rename the Parser"}));
  struct Step {
    terminal::KeyEvent key;
    PickerAction::Kind action;
    std::size_t selected;
    const char* filter;
    std::size_t rows;
  };
  const auto k = [](KeyCode code) { return terminal::key(code); };
  const auto c = [](char32_t ch, terminal::Modifiers mods = {}) { return terminal::char_key(ch, mods); };
  using A = PickerAction::Kind;
  // The steps run in order on the same picker, and each is checked afterwards. Every expectation
  // therefore depends on the steps before it. For example, the blank filter left by the last steps
  // still matches all four rows once Ctrl+A has widened the scope.
  const Step steps[] = {
      {k(KeyCode::up), A::keep_open, 1, "", 2},    // the first wraps to the last
      {k(KeyCode::down), A::keep_open, 0, "", 2},  // and back
      {k(KeyCode::tab), A::keep_open, 1, "", 2},
      {c(U'N'), A::keep_open, 0, "N", 1},  // typing narrows and selects the first
      {k(KeyCode::backspace), A::keep_open, 0, "", 2},
      {k(KeyCode::backspace), A::keep_open, 0, "", 2},  // nothing left to remove
      {c(U' '), A::keep_open, 0, " ", 2},               // blanks filter nothing
      {c(U'c', {.control = true}), A::keep_open, 0, " c", 0},  // ctrl-c is a character here
      {k(KeyCode::enter), A::keep_open, 0, " c", 0},           // nothing to open
      {c(U'a', {.control = true}), A::keep_open, 0, " c", 0},  // every project
      {k(KeyCode::backspace), A::keep_open, 0, " ", 4},
      {k(KeyCode::down), A::keep_open, 1, " ", 4},
      {terminal::function_key(1), A::keep_open, 1, " ", 4},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto action = picker.handle_key(steps[i].key);
    EXPECT_EQ(action.kind, steps[i].action) << "step " << i;
    EXPECT_EQ(picker.selected, steps[i].selected) << "step " << i;
    EXPECT_EQ(picker.filter, steps[i].filter) << "step " << i;
    EXPECT_EQ(picker.rows().size(), steps[i].rows) << "step " << i;
  }
  // The Ctrl+A step left the all scope on.
  EXPECT_TRUE(picker.all);
  // In the all scope the rows run 4, 3, 2, 1, and the selection is 1, so Enter opens sid('3').
  const auto opened = picker.handle_key(terminal::key(KeyCode::enter));
  EXPECT_EQ(opened.kind, PickerAction::Kind::open);
  EXPECT_EQ(opened.id, sid('3'));
  EXPECT_EQ(picker.handle_key(terminal::key(KeyCode::escape)).kind, PickerAction::Kind::cancel);
}

TEST(SessionPicker, FilterLooksAtTimeDirectoryAndSummary) {
  // The all scope is on so the zero-turn and other-directory sessions can match. "2026-02" hits
  // two timestamps, "ELSEWHERE" hits a directory regardless of case, and the padded query hits a
  // summary after trimming.
  Picker picker(offered(), "/proj", true);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"2026-02", {"nothing said", "other work"}},
      {"ELSEWHERE", {"other work"}},
      {"  rename the  ", {"Rename the Parser"}},
  };
  for (const auto& [filter, expected] : cases) {
    picker.filter = filter;
    EXPECT_EQ(summaries(picker), expected) << filter;
  }
}

TEST(SessionPicker, Age) {
  // These are the boundary cases. 59 seconds is still "now", and 60 seconds in Z form is "1m".
  // 7199 seconds truncates to "1h". A time a day ahead clamps to "now".
  const std::pair<std::string, const char*> cases[] = {
      {"2026-03-01T11:59:01+00:00", "now"},  {"2026-03-01T11:59:00Z", "1m"},
      {"2026-03-01T10:00:01+00:00", "1h"},   {"2026-02-28T12:00:00+00:00", "1d"},
      {"2026-02-22T12:00:00+00:00", "1w"},   {"2026-03-02T12:00:00+00:00", "now"},  // ahead of the clock
      {"yesterday", "unknown time"},
  };
  for (const auto& [at, shown] : cases) EXPECT_EQ(age(at, kNow), shown) << at;
}

TEST(SessionPicker, DrawsTwoLinesASessionAndKeepsTheSelectionInView) {
  auto rows = offered();
  // The summary carries an escape sequence ended by BEL. The drawing must show both control
  // characters blanked.
  rows[0].summary = "evil \x1b]0;title\x07 prompt";
  Picker picker(rows, "/proj", false);
  // A 12-row screen gives a list height of 10, so fit is 3. Both project rows show, followed by
  // four empty inner lines.
  terminal::Buffer big(terminal::Size{70, 12});
  draw(big, picker, kNow);
  const std::string shown = screen_text(big);
  // Pads text to the 68 inner columns. Cells are counted by UTF-8 lead bytes, so each box-drawing
  // character counts once.
  const auto framed = [](std::string text) {
    std::size_t cells = 0;
    for (unsigned char ch : text) cells += (ch & 0xC0) != 0x80;
    return "│" + text + std::string(68 - cells, ' ') + "│\n";
  };
  std::string rule;
  for (int i = 0; i < 21; ++i) rule += "─";
  std::string bottom;
  for (int i = 0; i < 68; ++i) bottom += "─";
  EXPECT_EQ(shown, "┌ resume — current project; ctrl+a all projects " + rule + "┐\n" +
                       framed("> evil  ]0;title  prompt") + framed("     now") + framed("  Rename the Parser") +
                       framed("     3h") + framed("") + framed("") + framed("") + framed("") + "└" + bottom +
                       "┘\n filter ▏\n\n");

  picker.all = true;
  draw(big, picker, kNow);
  EXPECT_NE(screen_text(big).find("     3h  ·  /proj  "), std::string::npos) << screen_text(big);
  EXPECT_NE(screen_text(big).find("     1d  ·  /proj  "), std::string::npos) << screen_text(big);

  // A five-row terminal leaves a list of three rows: one session at a time.
  picker.all = true;
  // Selection 2 in the all scope is "nothing said". With one session fitting, first = 2, so
  // "Rename" at index 1 is scrolled away.
  picker.selected = 2;
  terminal::Buffer small(terminal::Size{70, 5});
  draw(small, picker, kNow);
  const std::string narrow = screen_text(small);
  EXPECT_NE(narrow.find(" resume — all projects; ctrl+a current project "), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("> nothing said"), std::string::npos) << narrow;
  EXPECT_EQ(narrow.find("Rename"), std::string::npos) << narrow;

  // A filter that matches nothing draws the hint line in place of rows.
  picker.filter = "zzz";
  draw(small, picker, kNow);
  EXPECT_NE(screen_text(small).find(" no sessions match — backspace to widen the filter"), std::string::npos);
}

}  // namespace session_picker_test
}  // namespace vesk::tui::session_picker
