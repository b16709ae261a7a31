// Turning the terminal's keys, pastes and wheel turns into edits of the
// input, history browsing, scrolling and calls on the conversation. The
// event loop hands every event here; nothing here draws.
//
// A permission request is answered only by a key typed deliberately: one
// that comes before the question has been on screen for a moment, or that
// the terminal repeats because a key is held down, was meant for something
// else (the input box, the previous screen) and is dropped, not queued. The
// prompt shows its keys dimmed until they answer, and says when a key was
// held back, so a person who pressed too early knows to press again.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "terminal/event.hpp"
#include "tui/app.hpp"

namespace vesk::tui {

inline constexpr std::chrono::milliseconds kPermissionArmDelay{500};

// When the open permission request was first on screen.
class PermissionGate {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // Drawing showed request `id` (none: no request) at `now`.
  void shown(const std::optional<std::string>& id, Instant now);
  // Whether keys may answer request `id` at `now`.
  bool armed(const std::string& id, Instant now) const;
  // How long from `now` until request `id` arms; none once it has (or when
  // it is not the one shown).
  std::optional<std::chrono::milliseconds> until_armed(const std::string& id, Instant now) const;

 private:
  std::optional<std::string> id_;
  Instant since_{};
};

void handle_key(App& app, const terminal::KeyEvent& key, const PermissionGate& gate,
                std::chrono::steady_clock::time_point now);
void handle_paste(App& app, const std::string& text);
void handle_mouse(App& app, const terminal::MouseEvent& mouse);

// Scrolling the main transcript (offset none follows the newest output).
void scroll_up(App& app, std::size_t rows);
void scroll_down(App& app, std::size_t rows);
std::size_t page_rows(const App& app);

}  // namespace vesk::tui
