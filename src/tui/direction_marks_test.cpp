// Right-to-left text as the interface draws it: the direction marks that
// ordinary text carries are drawn as the zero-width characters they are,
// while the overrides and isolates that could make hostile text read another
// way (a notice, a tool line) never reach the terminal.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/clock.hpp"
#include "terminal/backend.hpp"
#include "terminal/screen.hpp"
#include "tui/frame.hpp"

namespace vesk::tui::draw {
namespace {

using terminal::Size;

constexpr std::string_view kHebrew = "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d";  // shalom
constexpr std::string_view kRightToLeftMark = "\xe2\x80\x8f";
constexpr std::string_view kRightToLeftOverride = "\xe2\x80\xae";
constexpr std::string_view kFirstStrongIsolate = "\xe2\x81\xa8";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

App marks_app() {
  auto clock = std::make_shared<support::FakeClock>();
  return std::move(App::create(nullptr, "/work/app", clock).first);
}

std::string all_rows(const terminal::Buffer& b) {
  std::string out;
  for (std::uint16_t y = 0; y < b.size().rows; ++y) {
    for (std::uint16_t x = 0; x < b.size().columns; ++x) out += b.at(x, y).symbol;
    out += '\n';
  }
  return out;
}

// What the terminal is sent for a frame of `app`, and the frame's cells.
struct Drawn {
  std::string bytes;
  std::string cells;
};

Drawn draw(App& app) {
  const Size size{70, 24};
  auto backend = std::make_shared<terminal::MemoryBackend>(size);
  terminal::Screen screen(backend, size);
  EXPECT_TRUE(screen.present(std::nullopt));
  (void)backend->take_written();
  const auto cursor = draw_frame(app, screen.frame());
  std::string cells = all_rows(screen.frame());
  EXPECT_TRUE(screen.present(cursor));
  return {backend->take_written(), std::move(cells)};
}

TEST(DirectionMarks, AMarkInARepliesTextIsDrawnAsItselfNotAsAStandIn) {
  auto app = marks_app();
  const std::string reply = fmt::format("one: {} {}abc", kHebrew, kRightToLeftMark);
  app.transcript.push(Cell::assistant(reply));
  const Drawn drawn = draw(app);
  EXPECT_NE(drawn.cells.find(kHebrew), std::string::npos) << drawn.cells;
  // The mark takes no cell: the letters after it follow in the next one.
  EXPECT_NE(drawn.cells.find(fmt::format("{} abc", kHebrew)), std::string::npos) << drawn.cells;
  EXPECT_EQ(drawn.cells.find(kReplacement), std::string::npos) << drawn.cells;
}

TEST(DirectionMarks, OverridesAndIsolatesInHostileTextNeverReachTheTerminal) {
  const std::string hostile = fmt::format("rm -rf {}fdp.{}x{} ok", kRightToLeftOverride, kFirstStrongIsolate, kHebrew);
  struct Case {
    std::string_view what;
    std::function<void(App&)> show;
  } cases[] = {
      {"notice", [&](App& app) { app.apply(conversation::Update{conversation::Update::Notice{hostile}}); }},
      {"tool line",
       [&](App& app) {
         app.transcript.push(Cell::Tool{"t", "bash", hostile, hostile, hostile, protocol::ToolStatus::Ok});
       }},
      {"reply", [&](App& app) { app.transcript.push(Cell::assistant(hostile)); }},
  };
  for (const auto& c : cases) {
    auto app = marks_app();
    c.show(app);
    const Drawn drawn = draw(app);
    EXPECT_EQ(drawn.bytes.find(kRightToLeftOverride), std::string::npos) << c.what;
    EXPECT_EQ(drawn.bytes.find(kFirstStrongIsolate), std::string::npos) << c.what;
    EXPECT_NE(drawn.cells.find(kReplacement), std::string::npos) << c.what << "\n" << drawn.cells;
  }
}

}  // namespace
}  // namespace vesk::tui::draw
