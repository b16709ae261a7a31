// The mouse over a drawn transcript: frames drawn into a cell buffer, then
// presses, drags, releases and wheel turns as the terminal reports them.
#include "tui/mouse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/clock.hpp"
#include "tui/frame.hpp"
#include "tui/key_dispatch.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::tui {
namespace mouse_test {

using namespace std::chrono_literals;
using terminal::MouseButton;
using terminal::MouseEvent;
using terminal::MouseKind;

// Each test gets a fresh App on a fake clock; events go through handle_mouse, not transcript_mouse
// itself.
class Mouse : public ::testing::Test {
 protected:
  Mouse() : app_(std::move(App::create(nullptr, "/work", std::make_shared<support::FakeClock>()).first)) {}

  void draw() {
    // Drawing a 60 by 20 frame fills selection.rows, hit_rows and the scroll hint, which the tests
    // read afterwards.
    terminal::Buffer buffer(terminal::Size{60, 20});
    draw::draw_frame(app_, buffer);
  }
  void event(MouseKind kind, std::uint16_t row, std::uint16_t column, MouseButton button = MouseButton::left) {
    // MouseEvent takes the column before the row, the reverse of this helper's order.
    handle_mouse(app_, MouseEvent{kind, button, column, row, {}});
  }
  // The screen row whose text holds `text`, and the column it starts at.
  std::pair<std::uint16_t, std::uint16_t> where(std::string_view text) const {
    for (const auto& [row, shown] : app_.selection.rows) {
      if (const auto at = shown.find(text); at != std::string::npos) {
        // char_at_cell on the text before the match gives the column where the match begins.
        return {row, static_cast<std::uint16_t>(selection::char_at_cell(shown.substr(0, at), 999))};
      }
    }
    ADD_FAILURE() << "not drawn: " << text;
    return {0, 0};
  }
  void drag_over(std::string_view from, std::string_view to) {
    const auto [r0, c0] = where(from);
    const auto [r1, c1] = where(to);
    event(MouseKind::press, r0, c0);
    // Ends on the last cell of `to`: for "note here", nine cells from c1, that is c1 + 8.
    event(MouseKind::drag, r1, static_cast<std::uint16_t>(c1 + to.size() - 1));
    event(MouseKind::release, r1, static_cast<std::uint16_t>(c1 + to.size() - 1));
  }
  std::string flash() const { return app_.flash ? app_.flash->text : ""; }

  App app_;
};

TEST_F(Mouse, ADragCopiesTheSelectionOnRelease) {
  app_.transcript.push(Cell::info("first note here"));
  app_.transcript.push(Cell::info("second note there"));
  draw();
  struct Case {
    std::string from;
    std::string to;
    std::string copied;
    std::string flash;
  };
  // The second case spans two info cells. The copy joins them with a newline and keeps the second
  // row's leading "· ", so the flash counts 2 lines.
  const Case cases[] = {
      {"note here", "note here", "note here", "copied the selection"},
      {"here", "second", "here\n· second", "copied 2 lines"},
  };
  for (const auto& c : cases) {
    app_.pending_copy.reset();
    drag_over(c.from, c.to);
    EXPECT_EQ(app_.pending_copy, c.copied);
    EXPECT_EQ(flash(), c.flash);
    EXPECT_TRUE(app_.selection.range) << "the copy stays highlighted";
  }
  // The next frame draws the copied cells in reverse video.
  terminal::Buffer buffer(terminal::Size{60, 20});
  draw::draw_frame(app_, buffer);
  const auto [row, column] = where("second");
  // The last selection ends on the last cell of "second", column + 5; column + 7 lies past it and
  // stays unreversed.
  EXPECT_TRUE(buffer.at(column, row).style.attrs & terminal::attr::kReverse);
  EXPECT_FALSE(buffer.at(column + 7, row).style.attrs & terminal::attr::kReverse);

  event(MouseKind::wheel_down, row, column);
  EXPECT_FALSE(app_.selection.range) << "a wheel turn clears the selection";
}

// Only the person's own copy puts anything on the clipboard: however a reply
// or a tool's output is made, it never fills the pending copy, and what a
// selection copies is the text as shown, without the control bytes.
TEST_F(Mouse, ContentNeverReachesTheClipboardByItself) {
  const std::string hostile = "grab \x1b]52;c;ZXZpbA==\x07 me\r";
  using U = conversation::Update;
  app_.apply({U::TurnStarted{}});
  app_.apply({U::MessageChunk{hostile}});
  app_.apply({U::Failed{hostile}});
  app_.transcript.push(Cell::info(hostile));
  draw();
  // The text went through a reply chunk, a failure and an info cell and was drawn, yet none of
  // that filled pending_copy.
  EXPECT_EQ(app_.pending_copy, std::nullopt);

  const auto [row, column] = where("grab");
  event(MouseKind::press, row, column);
  event(MouseKind::drag, row, 59);
  event(MouseKind::release, row, 59);
  ASSERT_TRUE(app_.pending_copy);
  EXPECT_TRUE(app_.pending_copy->starts_with("grab \xe2\x90\x9b]52;c;")) << *app_.pending_copy;
  // Every copied byte is printable: none below 0x20 and no 0x7f.
  for (unsigned char c : *app_.pending_copy) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c);
}

TEST_F(Mouse, AClickOpensAWebAddressAndNothingElse) {
  const test_support::TempDir dir("vesk-mouse");
  const auto opener = dir / "opener";
  const auto opened = dir / "opened";
  // The opener writes its first argument to a side file and renames it, so the test never reads a
  // half-written address.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << opened.string() << ".tmp\" && mv \""
                        << opened.string() << ".tmp\" \"" << opened.string() << "\"\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  ::setenv("BROWSER", opener.c_str(), 1);

  // The expected opened address keeps the balanced "(v2)" and leaves out the trailing period.
  app_.transcript.push(Cell::info("docs at https://example.com/guide_(v2). and file:///etc/passwd too"));
  draw();
  // A click on the file address and a drag over the web address open nothing.
  auto [row, column] = where("file:///etc");
  // A click two cells into the file address opens nothing.
  event(MouseKind::press, row, static_cast<std::uint16_t>(column + 2));
  event(MouseKind::release, row, static_cast<std::uint16_t>(column + 2));
  std::tie(row, column) = where("https://");
  event(MouseKind::press, row, column);
  event(MouseKind::drag, row, static_cast<std::uint16_t>(column + 4));
  // A drag over the first five cells copies "https" and opens nothing.
  event(MouseKind::release, row, static_cast<std::uint16_t>(column + 4));
  EXPECT_EQ(app_.pending_copy, "https");
  app_.pending_copy.reset();

  // An unmoved click inside the web address copies nothing and runs the opener.
  event(MouseKind::press, row, static_cast<std::uint16_t>(column + 10));
  event(MouseKind::release, row, static_cast<std::uint16_t>(column + 10));
  EXPECT_EQ(app_.pending_copy, std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The test polls for the opener's file for up to 60 seconds.
  while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::ifstream in(opened);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "https://example.com/guide_(v2)");
  ::unsetenv("BROWSER");
}

TEST_F(Mouse, AClickOnAToolRunOpensAndClosesIt) {
  app_.transcript.push(Cell::Tool{"t", "bash", "make", "", "built\n", protocol::ToolStatus::Ok});
  draw();
  ASSERT_FALSE(app_.hit_rows.empty());
  // hit_rows pairs a screen row with the transcript cell drawn there; a click at column 2 of that
  // row toggles the cell.
  const auto [row, cell] = app_.hit_rows.front();
  for (bool open : {true, false}) {
    event(MouseKind::press, row, 2);
    event(MouseKind::release, row, 2);
    EXPECT_EQ(app_.expanded.contains(cell), open);
    // Redrawn after each click, so the next click hits the row as it is now drawn.
    draw();
  }
  event(MouseKind::press, row, 2, MouseButton::right);
  event(MouseKind::release, row, 2, MouseButton::right);
  EXPECT_FALSE(app_.expanded.contains(cell)) << "other buttons do nothing";
}

TEST_F(Mouse, TheWheelScrollsAndTheHintFollowsTheNewest) {
  // Forty lines overflow the 20-row frame, so there is room to scroll up.
  for (int i = 0; i < 40; ++i) app_.transcript.push(Cell::info("line " + std::to_string(i)));
  draw();
  event(MouseKind::wheel_down, 3, 3);
  EXPECT_EQ(app_.scroll, std::nullopt) << "already following the newest output";
  event(MouseKind::wheel_up, 3, 3);
  ASSERT_TRUE(app_.scroll);
  draw();
  ASSERT_TRUE(app_.scroll_hint);
  // x + 1 lies inside the hint, and a press there returns to following the newest output.
  event(MouseKind::press, app_.scroll_hint->y, static_cast<std::uint16_t>(app_.scroll_hint->x + 1));
  EXPECT_EQ(app_.scroll, std::nullopt);
  EXPECT_FALSE(app_.selection.anchor) << "a click on the hint starts no selection";
}

}  // namespace mouse_test
}  // namespace vesk::tui
