/*
 * Drives the full key, mouse and paste handlers on an `App` built over a fake conversation and a
 * fake clock. The tests check that the task viewer, the subagent list and a subagent's transcript
 * scroll, open, close and refuse input as the view rules say. Table cases reset the view's state
 * before each key, so every case starts from its own offset. Tests that click draw a frame first,
 * because drawing records the shell badge, task rows and subagent rows that clicks are tested
 * against.
 */
#include "tui/view_keys.hpp"

#include <gtest/gtest.h>

#include "support/clock.hpp"
#include "terminal/cell_buffer.hpp"
#include "tui/frame.hpp"
#include "tui/key_dispatch.hpp"
#include "tui/views_test_conversation.hpp"

namespace vesk::tui {
namespace view_keys_test {

using namespace std::chrono_literals;
using conversation::SubagentView;
using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::MouseEvent;
using terminal::MouseKind;
using views_testing::ViewsConversation;

// The largest offset, used to check that moving down saturates instead of wrapping.
constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();

KeyEvent ctrl(char32_t ch) { return terminal::char_key(ch, {.control = true}); }
MouseEvent click(std::uint16_t column, std::uint16_t row) { return MouseEvent{MouseKind::press, {}, column, row, {}}; }
// The position does not matter to the wheel handling these tests reach.
MouseEvent wheel(MouseKind kind) { return MouseEvent{kind, terminal::MouseButton::none, 5, 5, {}}; }

class ViewKeys : public ::testing::Test {
 protected:
  // clock_ and conversation_ are declared before made_, so they exist when App::create uses them,
  // and app_ binds to the App inside made_.
  ViewKeys() : made_(App::create(conversation_, "/work", clock_)), app_(made_.first) {}

  // Keys go through the full dispatch, so the tests also see whether anything reaches the main
  // input.
  void press(const KeyEvent& key) { handle_key(app_, key, gate_, clock_->now()); }
  // Joins the symbol of each cell in row y across the buffer's width.
  std::string row_of(const terminal::Buffer& buffer, std::uint16_t y) {
    std::string out;
    for (std::uint16_t x = 0; x < buffer.size().columns; ++x) out += buffer.at(x, y).symbol;
    return out;
  }

  std::shared_ptr<support::FakeClock> clock_ = std::make_shared<support::FakeClock>();
  std::shared_ptr<ViewsConversation> conversation_ = std::make_shared<ViewsConversation>();
  std::pair<App, support::Receiver<Update>> made_;
  App& app_;
  PermissionGate gate_;
};

TEST_F(ViewKeys, TheTaskViewerScrollsFromWhereItStands) {
  struct Case {
    const char* name;
    std::optional<std::size_t> offset;  // none: at the bottom, which the last frame put at 40
    KeyEvent key;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"up from the bottom", std::nullopt, terminal::key(KeyCode::up), 39},
      {"down from the bottom", std::nullopt, terminal::key(KeyCode::down), 41},
      {"page up", 15, terminal::key(KeyCode::page_up), 5},
      {"page up stops at 0", 3, terminal::key(KeyCode::page_up), 0},
      {"page down", 15, terminal::key(KeyCode::page_down), 25},
      {"down saturates", kHuge, terminal::key(KeyCode::down), kHuge},
      {"home", 15, terminal::key(KeyCode::home), 0},
      {"end follows the bottom", 15, terminal::key(KeyCode::end), std::nullopt},
      {"a character is ignored", 15, terminal::char_key(U'x'), 15},
      {"enter is ignored", 15, terminal::key(KeyCode::enter), 15},
  };
  for (const auto& c : cases) {
    open_task_viewer(app_, "command_1");
    // The last frame's bottom is 40: up from it gives 39, page up from 15 gives 5, and page up
    // from 3 stops at 0.
    app_.preview_max_scroll = 40;
    // Set after opening, because opening clears the offset.
    app_.task_scroll = c.offset;
    press(c.key);
    EXPECT_EQ(app_.task_scroll, c.want) << c.name;
    EXPECT_EQ(app_.task_viewer, "command_1") << c.name;
    EXPECT_FALSE(app_.input.has_text()) << c.name;
  }
  press(ctrl('c'));  // not an interrupt: the viewer holds every key
  EXPECT_EQ(conversation_->cancels, 0);
  EXPECT_FALSE(app_.quit);
  press(terminal::key(KeyCode::escape));
  EXPECT_EQ(app_.task_viewer, std::nullopt);
}

// With a bottom of 10, one wheel turn up gives 10 − 3 = 7. Two turns down give 13, past the
// bottom, since only drawing clamps.
TEST_F(ViewKeys, TheTaskViewerTakesWheelTurnsAndRefusesPastes) {
  open_task_viewer(app_, "command_1");
  app_.preview_max_scroll = 10;
  handle_mouse(app_, wheel(MouseKind::wheel_up));
  EXPECT_EQ(app_.task_scroll, 7u);
  handle_mouse(app_, wheel(MouseKind::wheel_down));
  handle_mouse(app_, wheel(MouseKind::wheel_down));
  EXPECT_EQ(app_.task_scroll, 13u);
  handle_paste(app_, "pasted");
  EXPECT_FALSE(app_.input.has_text());
}

// The pane and the viewer as a person reaches them: the status line's shell
// count opens the pane, a row of it opens that task's output.
TEST_F(ViewKeys, TheShellCountOpensThePaneAndARowOpensTheOutput) {
  // Two of the three tasks are running, which the status line shows as "2 shell". command_2's
  // command holds a terminal escape sequence that the drawn row must not contain.
  app_.apply(Update{Update::TasksChanged{{{"command_1", "command", "sleep 30", "running"},
                                          {"command_2", "command", "make\x1b]0;x\x07", "running"},
                                          {"command_3", "command", "true", "exited"}}}});
  terminal::Buffer buffer(terminal::Size{60, 16});
  draw::draw_frame(app_, buffer);
  ASSERT_TRUE(app_.shell_badge);
  EXPECT_NE(row_of(buffer, app_.shell_badge->y).find("2 shell"), std::string::npos);
  // Before the pane opens, the frame records no task rows.
  EXPECT_TRUE(app_.task_targets.empty());

  handle_mouse(app_, click(app_.shell_badge->x, app_.shell_badge->y));
  EXPECT_TRUE(app_.task_pane_open);
  draw::draw_frame(app_, buffer);
  ASSERT_EQ(app_.task_targets.size(), 2u);
  const auto [area, id] = app_.task_targets[1];
  EXPECT_EQ(id, "command_2");
  const std::string row = row_of(buffer, area.y);
  EXPECT_NE(row.find("make"), std::string::npos) << row;
  EXPECT_EQ(row.find('\x1b'), std::string::npos) << row;

  // The preview's text and its count of omitted bytes: the viewer shows the count on the row
  // above, and the carriage return and bell are expected gone from the text rows.
  conversation_->previews["command_2"] = {"one\r\ntwo\x07\nthree\n", 12};
  app_.task_scroll = 4;  // a stale offset does not carry over into a newly opened viewer
  // The area's last column is x + width − 1, which still lies inside the exclusive right edge.
  handle_mouse(app_, click(static_cast<std::uint16_t>(area.x + area.width - 1), area.y));
  EXPECT_EQ(app_.task_viewer, "command_2");
  EXPECT_EQ(app_.task_scroll, std::nullopt);
  terminal::Buffer whole(terminal::Size{60, 8});
  draw::draw_frame(app_, whole);
  EXPECT_TRUE(row_of(whole, 0).starts_with(" Shell command_2 — Escape: close")) << row_of(whole, 0);
  EXPECT_TRUE(row_of(whole, 1).starts_with("[12 bytes omitted]")) << row_of(whole, 1);
  EXPECT_TRUE(row_of(whole, 2).starts_with("one ")) << row_of(whole, 2);
  EXPECT_TRUE(row_of(whole, 3).starts_with("two ")) << row_of(whole, 3);
  EXPECT_TRUE(row_of(whole, 4).starts_with("three ")) << row_of(whole, 4);
  // While the viewer covers the screen, the frame records no task rows.
  EXPECT_TRUE(app_.task_targets.empty());

  // Escape closes only the viewer; the pane stays open, so the next click on the shell count
  // closes it.
  press(terminal::key(KeyCode::escape));
  handle_mouse(app_, click(app_.shell_badge->x, app_.shell_badge->y));
  EXPECT_FALSE(app_.task_pane_open);
}

TEST_F(ViewKeys, TheSubagentListSelectsOpensAndCloses) {
  // Two subagents, the second completed. Up at 0 stays 0, j goes to 1, down at the last stays 1, k
  // returns to 0, x changes nothing and down goes to 1.
  app_.set_subagents({{"a", "t", std::nullopt, 0, std::nullopt}, {"b", "t", std::nullopt, 0, std::string("completed")}});
  app_.subagent_list = 0;
  struct Step {
    KeyEvent key;
    std::size_t selected;
  };
  const std::vector<Step> steps = {{terminal::key(KeyCode::up), 0},   {terminal::char_key(U'j'), 1},
                                   {terminal::key(KeyCode::down), 1}, {terminal::char_key(U'k'), 0},
                                   {terminal::char_key(U'x'), 0},     {terminal::key(KeyCode::down), 1}};
  for (const auto& step : steps) {
    press(step.key);
    ASSERT_TRUE(app_.subagent_list);
    EXPECT_EQ(*app_.subagent_list, step.selected);
  }
  EXPECT_FALSE(app_.input.has_text());
  handle_paste(app_, "pasted");
  EXPECT_FALSE(app_.input.has_text());
  // Enter opens the selected subagent, closes the list and loads its transcript from the
  // conversation once.
  press(terminal::key(KeyCode::enter));
  EXPECT_FALSE(app_.subagent_list);
  EXPECT_EQ(app_.viewed_subagent, "b");
  EXPECT_EQ(conversation_->loads.size(), 1u);

  close_subagent(app_);
  app_.subagent_list = 1;
  // q closes the list without opening anything.
  press(terminal::char_key(U'q'));
  EXPECT_FALSE(app_.subagent_list);
  EXPECT_FALSE(app_.viewed_subagent);
}

TEST_F(ViewKeys, TheSubagentTranscriptScrollsByTheScrollRules) {
  app_.set_subagents({{"a", "t", std::nullopt, 0, std::nullopt}});
  struct Case {
    const char* name;
    std::optional<std::size_t> offset;
    KeyEvent key;
    std::optional<std::size_t> want;
  };
  // 50 rows of content in a 10-row view: the bottom is at 40.
  const std::vector<Case> cases = {
      {"up from the bottom", std::nullopt, terminal::key(KeyCode::up), 39},
      {"k", 20, terminal::char_key(U'k'), 19},
      {"ctrl-k too", 20, ctrl('k'), 19},
      {"down at the bottom stays following", std::nullopt, terminal::key(KeyCode::down), std::nullopt},
      {"j", 20, terminal::char_key(U'j'), 21},
      {"down onto the bottom follows again", 39, terminal::key(KeyCode::down), std::nullopt},
      {"page up is a page less one row", 20, terminal::key(KeyCode::page_up), 11},
      {"page down", 20, terminal::key(KeyCode::page_down), 29},
      {"home", 20, terminal::key(KeyCode::home), 0},
      {"end", 20, terminal::key(KeyCode::end), std::nullopt},
      {"ctrl-l", 20, ctrl('l'), std::nullopt},
      {"an unbound key", 20, terminal::char_key(U'x'), 20},
  };
  for (const auto& c : cases) {
    show_subagent(app_, "a");
    app_.recording.viewport = 10;
    app_.recording.content = 50;
    app_.recording.scroll = c.offset;
    // Each case starts with a selection, which every key must clear, bound or not.
    app_.selection.press({1, 1});
    app_.selection.drag({4, 1});
    press(c.key);
    EXPECT_EQ(app_.recording.scroll, c.want) << c.name;
    EXPECT_FALSE(app_.selection.range) << c.name;
    EXPECT_EQ(app_.viewed_subagent, "a") << c.name;
    EXPECT_FALSE(app_.input.has_text()) << c.name;
  }
  // The last case left the offset at 20, so one wheel turn up gives 17.
  handle_mouse(app_, wheel(MouseKind::wheel_up));
  EXPECT_EQ(app_.recording.scroll, 17u);
}

TEST_F(ViewKeys, TheSubagentTranscriptsOtherKeys) {
  app_.set_subagents({{"a", "t", std::nullopt, 0, std::nullopt}, {"b", "t", std::nullopt, 0, std::nullopt}});
  show_subagent(app_, "a");
  // With nothing expandable, Tab only shows a notice.
  press(terminal::key(KeyCode::tab));
  EXPECT_EQ(app_.flash->text, "nothing to expand");
  press(ctrl('o'));
  // In a subagent's transcript ctrl-o switches the recording's compact setting, not the main
  // full-transcript setting.
  EXPECT_TRUE(app_.recording.compact);
  EXPECT_FALSE(app_.full_transcript);
  press(ctrl('g'));
  EXPECT_EQ(app_.viewed_subagent, "b");
  app_.run_state = RunState::running;
  app_.turn_started = clock_->now();
  press(ctrl('c'));
  EXPECT_EQ(conversation_->cancels, 1);
  // The alt modifier does not stop ctrl-q from closing the transcript.
  press(terminal::char_key(U'q', {.control = true, .alt = true}));
  EXPECT_FALSE(app_.viewed_subagent);
  // Back on the main input ctrl-g opens the first running subagent, Esc closes it.
  press(ctrl('g'));
  EXPECT_EQ(app_.viewed_subagent, "a");
  press(terminal::key(KeyCode::escape));
  EXPECT_FALSE(app_.viewed_subagent);
}

TEST_F(ViewKeys, AClickOnThePanelOpensTheSubagentAndTheListTakesItsClicks) {
  app_.set_subagents({{"a", "t", std::nullopt, 0, std::nullopt}, {"b", "t", std::nullopt, 0, std::nullopt}});
  terminal::Buffer buffer(terminal::Size{60, 16});
  draw::draw_frame(app_, buffer);
  // Drawing recorded one row for each subagent, which the click below relies on.
  ASSERT_EQ(app_.subagent_rows.size(), 2u);
  const auto [row, id] = app_.subagent_rows[1];
  handle_mouse(app_, click(3, row));
  EXPECT_EQ(app_.viewed_subagent, id);

  close_subagent(app_);
  app_.subagent_list = 0;
  draw::draw_frame(app_, buffer);
  handle_mouse(app_, wheel(MouseKind::wheel_down));
  handle_mouse(app_, wheel(MouseKind::wheel_down));
  EXPECT_EQ(app_.subagent_list, 1u);
  // The list takes clicks that miss every row and stays open.
  handle_mouse(app_, click(0, 0));  // outside every row: the list stays
  EXPECT_EQ(app_.subagent_list, 1u);
  // A click on the first row opens that subagent and closes the list.
  handle_mouse(app_, click(10, app_.subagent_rows[0].first));
  EXPECT_FALSE(app_.subagent_list);
  EXPECT_EQ(app_.viewed_subagent, "a");
}

}  // namespace view_keys_test
}  // namespace vesk::tui
