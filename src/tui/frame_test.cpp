#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/clock.hpp"
#include "terminal/backend.hpp"
#include "terminal/screen.hpp"
#include "terminal/style.hpp"
#include "terminal/test_vterm.hpp"
#include "tui/frame.hpp"
#include "tui/status_line.hpp"
#include "tui/transcript_view.hpp"

namespace vesk::tui::draw {
namespace {

using terminal::Size;

App frame_app() {
  auto clock = std::make_shared<support::FakeClock>();
  return std::move(App::create(nullptr, "/work/app", clock).first);
}

std::vector<std::uint16_t> heights(const App& app, Size size) {
  std::vector<std::uint16_t> out;
  for (const auto& r : frame_layout(app, terminal::Rect{0, 0, size.columns, size.rows})) out.push_back(r.height);
  return out;
}

std::string row_text(const terminal::Buffer& b, std::uint16_t row) {
  std::string out;
  for (std::uint16_t x = 0; x < b.size().columns; ++x) out += b.at(x, row).symbol;
  return out;
}

TEST(Frame, LayoutRows) {
  auto app = frame_app();
  // Top line, transcript, empty input box of three rows, status line.
  EXPECT_EQ(heights(app, {40, 20}), (std::vector<std::uint16_t>{1, 15, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1, 0}));
  app.input.set_text("1\n2\n3\n4\n5\n6\n7\n8\n9");
  EXPECT_EQ(heights(app, {40, 20})[5], 10);
  // A pending permission hides the input box and the status line.
  app.run_state = RunState::waiting;
  app.turn_started = app.clock->now();
  EXPECT_EQ(heights(app, {40, 20}), (std::vector<std::uint16_t>{1, 14, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
  app.run_state = RunState::idle;
  app.full_transcript = true;
  EXPECT_EQ(heights(app, {40, 20}), (std::vector<std::uint16_t>{1, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
}

// Switching to the full transcript and back lays out only what changed
// since each view was last drawn: the steps both views drew before are the
// very ones they draw again.
TEST(Frame, SwitchingViewsKeepsEachViewsLaidOutSteps) {
  auto app = frame_app();
  for (int i = 0; i < 3; ++i) {
    app.transcript.cells.push_back(Cell::user("prompt " + std::to_string(i)));
    app.transcript.cells.push_back(
        Cell::Tool{"c" + std::to_string(i), "bash", "make", "make", "built\nall", protocol::ToolStatus::Ok});
  }
  terminal::Buffer buffer(Size{40, 20});
  auto steps = [](const RenderCache& cache) {
    std::vector<const RenderedStep*> out;
    for (const auto& entry : cache.entries) out.push_back(entry.step.get());
    return out;
  };
  draw_frame(app, buffer);
  const auto compact = steps(*app.render_cache);
  app.full_transcript = true;
  draw_frame(app, buffer);
  const auto full = steps(*app.full_render_cache);
  app.full_transcript = false;
  draw_frame(app, buffer);
  EXPECT_EQ(steps(*app.render_cache), compact);
  app.full_transcript = true;
  draw_frame(app, buffer);
  EXPECT_EQ(steps(*app.full_render_cache), full);
}

// The cached prompt a reply no longer used is named just above the input
// box, in yellow, while the box is shown.
TEST(Frame, NewSessionHintSitsAboveTheInput) {
  auto app = frame_app();
  app.cache_hint = 12345;
  EXPECT_EQ(heights(app, {40, 20}), (std::vector<std::uint16_t>{1, 14, 0, 0, 1, 3, 0, 0, 0, 0, 0, 1, 0}));
  terminal::Buffer buffer(Size{40, 20});
  draw_frame(app, buffer);
  EXPECT_EQ(row_text(buffer, 15), "new session to save 12.3k tokens        ");
  EXPECT_EQ(buffer.at(0, 15).style.fg, terminal::colors::kYellow);
  EXPECT_TRUE(row_text(buffer, 16).starts_with("┌ message")) << row_text(buffer, 16);
  // No box, no hint: a permission question takes its place.
  app.run_state = RunState::waiting;
  EXPECT_EQ(heights(app, {40, 20})[4], 0);
  app.run_state = RunState::idle;
  app.full_transcript = true;
  EXPECT_EQ(heights(app, {40, 20})[4], 0);
}

// A snapshot that keeps the turn waiting more than a moment is named on the
// working line until it is done.
TEST(Frame, WorkingLineNamesASlowSnapshot) {
  auto clock = std::make_shared<support::FakeClock>();
  auto app = std::move(App::create(nullptr, "/work/app", clock).first);
  terminal::Buffer buffer(Size{60, 1});
  const auto line = [&] {
    draw_working_line(app, buffer, terminal::Rect{0, 0, 60, 1});
    return row_text(buffer, 0);
  };
  app.apply({Update::ToolCallStarted{}});
  app.apply({Update::Snapshotting{true}});
  clock->advance(std::chrono::milliseconds(900));
  EXPECT_NE(line().find("working · "), std::string::npos) << line();
  clock->advance(std::chrono::milliseconds(200));
  EXPECT_NE(line().find("snapshotting the working tree · 1.1s"), std::string::npos) << line();
  app.apply({Update::Snapshotting{false}});
  EXPECT_NE(line().find("working · "), std::string::npos) << line();
}

// The status line names the approval policy, and the effort and queue only when set.
TEST(Frame, StatusLineShowsTheSwitches) {
  auto app = frame_app();
  app.model = "m";
  terminal::Buffer buffer(Size{60, 1});
  draw_status_line(app, buffer, terminal::Rect{0, 0, 60, 1});
  EXPECT_TRUE(row_text(buffer, 0).starts_with(" on-request · m  ")) << row_text(buffer, 0);
  app.approval_policy = config_types::ApprovalPolicy::never;
  app.effort = protocol::ReasoningEffort::xhigh;
  app.service_tier = config_types::ServiceTier::flex;
  draw_status_line(app, buffer, terminal::Rect{0, 0, 60, 1});
  EXPECT_TRUE(row_text(buffer, 0).starts_with(" never · m · xhigh · flex ")) << row_text(buffer, 0);
}

TEST(Frame, ScrollingHintAndToolRows) {
  auto app = frame_app();
  for (int i = 0; i < 30; ++i) app.transcript.push(Cell::info("note " + std::to_string(i)));
  terminal::Buffer buffer(Size{30, 12});
  draw_frame(app, buffer);
  EXPECT_EQ(app.content_height, 60u);
  EXPECT_EQ(app.viewport_height, 7u);
  EXPECT_FALSE(app.scroll_hint);  // following the newest output
  EXPECT_TRUE(row_text(buffer, 6).starts_with("· note 29")) << row_text(buffer, 6);

  app.scroll = 1000;  // clamped to the bottom: nothing below
  draw_frame(app, buffer);
  EXPECT_EQ(app.scroll, 53u);
  EXPECT_FALSE(app.scroll_hint);
  app.scroll = 0;
  draw_frame(app, buffer);
  ASSERT_TRUE(app.scroll_hint);
  EXPECT_NE(row_text(buffer, app.scroll_hint->y).find("↓ 53 more lines"), std::string::npos);
}

// Whatever a model or a tool says, the bytes sent to the terminal hold only
// the program's own sequences, and the screen shows stand-ins.
TEST(Frame, UntrustedTextNeverWritesTerminalControl) {
  auto app = frame_app();
  const std::string hostile = "a\x1b]0;pwned\x07 b\x1b]52;c;ZXZpbA==\x07 c\x1b[2J d\r e\t f\xc2\x9b" "31m g";
  app.transcript.push(Cell::user(hostile));
  app.transcript.push(Cell::assistant(hostile));
  app.transcript.push(Cell::Tool{"t", "bash", hostile, hostile, hostile, protocol::ToolStatus::Ok});
  app.transcript.push(Cell::Banner{{"\x1b[96mface\x1b[0m plain"}});
  auto backend = std::make_shared<terminal::MemoryBackend>(Size{60, 30});
  terminal::Screen screen(backend, Size{60, 30});
  ASSERT_TRUE(screen.present(std::nullopt));  // the first present clears the screen itself
  const std::string cleared = backend->take_written();
  const auto cursor = draw_frame(app, screen.frame());
  ASSERT_TRUE(screen.present(cursor));
  const std::string bytes = backend->written();
  for (std::string_view bad : {"\x1b]", "\x1b[2J", "\r", "\t", "\xc2\x9b", "\x07"}) {
    EXPECT_EQ(bytes.find(bad), std::string::npos) << "found " << bad.size() << "-byte sequence";
  }
  terminal::testing::VtermScreen vt(Size{60, 30});
  vt.feed(cleared + bytes);
  EXPECT_NE(vt.dump().find("face plain"), std::string::npos) << vt.dump();
}

// A notice is drawn whole under its own mark, however long: unlike a
// command's output it is never folded, and it is not the model's to word.
TEST(Frame, ANoticeIsAWarningShownWhole) {
  auto app = frame_app();
  std::string text = ".git/config changed during the run:";
  for (int i = 0; i < 12; ++i) text += "\n+ line " + std::to_string(i);
  app.apply(conversation::Update{conversation::Update::Notice{text}});
  terminal::Buffer buffer(Size{50, 24});
  draw_frame(app, buffer);
  std::string shown;
  std::optional<std::uint16_t> first;
  for (std::uint16_t row = 0; row < 24; ++row) {
    shown += row_text(buffer, row) + "\n";
    if (!first && row_text(buffer, row).starts_with("warning: .git/config changed")) first = row;
  }
  ASSERT_TRUE(first) << shown;
  EXPECT_EQ(buffer.at(0, *first).style.fg, terminal::colors::kYellow);
  for (int i = 0; i < 12; ++i) EXPECT_NE(shown.find("+ line " + std::to_string(i)), std::string::npos) << shown;
}

TEST(Frame, WideCharactersDrawAsTheTerminalShowsThem) {
  auto app = frame_app();
  app.transcript.push(Cell::info("漢字 e\xcc\x81 x"));
  app.transcript.push(Cell::info(std::string(7, 'a') + "漢"));  // the wide one meets the last column
  auto backend = std::make_shared<terminal::MemoryBackend>(Size{10, 10});
  terminal::Screen screen(backend, Size{10, 10});
  ASSERT_TRUE(screen.present(draw_frame(app, screen.frame())));
  terminal::testing::VtermScreen vt(Size{10, 10});
  vt.feed(backend->written());
  // Whatever the buffer holds, the terminal holds too.
  terminal::Buffer mine(Size{10, 10});
  draw_frame(app, mine);
  for (std::uint16_t y = 0; y < 10; ++y) {
    for (std::uint16_t x = 0; x < 10; ++x) {
      if (mine.at(x, y).width == 0) continue;  // the right half of a wide character
      EXPECT_EQ(vt.at(x, y).symbol, mine.at(x, y).symbol) << x << "," << y << "\n" << vt.dump();
    }
  }
}

// Every panel open at once, at every size down to nothing: the frame is
// drawn without failing and the click areas stay inside it.
TEST(Frame, AnySizeWithEveryPanelOpen) {
  auto app = frame_app();
  app.transcript.push(Cell::user("do it"));
  app.transcript.push(Cell::assistant("# Plan\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```"));
  app.transcript.push(Cell::Tool{"t", "edit", "a.rs", "", " 1  1  x\n-2     y\n   + 2  z\n", protocol::ToolStatus::Ok});
  app.transcript.pending = PendingApproval{"p", "bash", "rm -rf build", "needs approval"};
  app.run_state = RunState::waiting;
  app.turn_started = app.clock->now();
  app.subagents = {{"s1", "look into the failing build on ci", std::nullopt, 1200, std::nullopt},
                   {"s2", "", std::nullopt, 0, std::string("completed")}};
  app.tasks = {{"k1", "command", "sleep 100", "running"}, {"k2", "command", "make\x1b[2J", "running"}};
  app.task_pane_open = true;
  app.picker = Picker{Picker::Kind::models, "", 3};
  provider_api::ModelInfo one;
  one.id = "m1";
  one.display_name = "Model One";
  one.context_window = 200000;
  provider_api::ModelInfo two = one;
  two.id = "m2";
  two.context_window.reset();
  app.models = {one, two};
  app.rewind = rewind::Rewind{};
  app.rewind->offer({{"first prompt", 0, true, true}, {"second\nprompt", 1, false, false}});
  app.plan_review = "the plan";
  app.subagent_list = 1;
  app.scroll = 2;
  for (std::uint16_t w : {0, 1, 3, 8, 23, 24, 40, 120}) {
    for (std::uint16_t h : {0, 1, 2, 5, 10, 30}) {
      terminal::Buffer buffer(Size{w, h});
      const auto cursor = draw_frame(app, buffer);
      if (cursor) {
        EXPECT_TRUE(cursor->column < w && cursor->row < h);
      }
      for (const auto& [row, id] : app.subagent_rows) EXPECT_LT(row, h);
      for (const auto& [row, cell] : app.hit_rows) EXPECT_LT(row, h);
    }
  }
  app.task_viewer = "k1";
  terminal::Buffer buffer(Size{30, 5});
  draw_frame(app, buffer);
  EXPECT_TRUE(row_text(buffer, 1).starts_with("Output unavailable")) << row_text(buffer, 1);
}

TEST(Frame, CursorFollowsTheInput) {
  auto app = frame_app();
  app.input.set_text("hello");
  terminal::Buffer buffer(Size{20, 8});
  const auto cursor = draw_frame(app, buffer);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, (terminal::Position{6, 5}));
  EXPECT_EQ(wrap_cells("abcdef", 4), (std::vector<std::string>{"abcd", "ef"}));
  EXPECT_EQ(wrap_cells("", 4), (std::vector<std::string>{""}));
  EXPECT_EQ(wrap_cells("漢", 1), (std::vector<std::string>{"漢"}));
}

}  // namespace
}  // namespace vesk::tui::draw
