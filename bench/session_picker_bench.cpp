// Times the session picker's first frame over 5,000 stored sessions: the
// rows built from the summaries, filtered and drawn into a 120×40 frame.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "tui/session_picker.hpp"

namespace {

constexpr int kSessions = 5000;

}  // namespace

int main() {
  namespace sp = vesk::tui::session_picker;
  std::vector<sp::ResumeChoice> rows;
  rows.reserve(kSessions);
  // The rows cycle their values: day `1 + i % 28` (i = 30 gives day 03), ten working directories
  // from `i % 10`, and a last field from 0 to 3.
  for (int i = 0; i < kSessions; ++i) {
    rows.push_back({fmt::format("2026-12-{:02}T07:43:11+00:00", 1 + i % 28), fmt::format("prompt number {}", i),
                    fmt::format("/work/project{}", i % 10), vesk::protocol::SessionId::new_v7(),
                    static_cast<std::uint64_t>(i % 4)});
  }
  // `now` is read before the timer starts, and both draws reuse it, so the two frames render
  // against the same instant.
  const auto now = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  // The timed span covers building the picker from the moved rows and drawing the first 120×40
  // frame. The directory given matches one row in ten.
  sp::Picker picker(std::move(rows), "/work/project3", false);
  vesk::terminal::Buffer frame(vesk::terminal::Size{120, 40});
  sp::draw(frame, picker, now);
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("session picker first frame over {} sessions: {:.4f} s (budget 0.100 s)\n", kSessions, first);

  const auto typed = std::chrono::steady_clock::now();
  // This second timing covers the key handling, clearing the buffer and the full redraw.
  picker.handle_key(vesk::terminal::char_key(U'9'));
  frame.clear();
  sp::draw(frame, picker, now);
  fmt::print("one typed character and the next frame: {:.4f} s\n",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - typed).count());
  return 0;
}
