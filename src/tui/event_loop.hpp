// The event loop of the full-screen interface: the only place in the
// interface that waits. One thread polls the terminal's event stream, the
// conversation's updates and the interface's own updates together, with a
// timeout only when the state asks for a wake-up or the banner's late counts
// are still due (none when idle: nothing runs while nothing happens). Each
// pass handles what every ready source holds (the updates waiting on a
// channel, one terminal event) and then redraws once, so drawing keeps pace
// with a fast stream. No source has priority: each pass looks at them in a
// rotating order from a random start. The terminal's answers to the
// screen's status queries go to the screen: a frame it held back for a slow
// terminal is drawn when the terminal has caught up, and before the loop
// gives the terminal away (a stop, the editor, the end) it waits for the
// answers still owed, so none reaches the shell or the editor as typing.
//
// The loop knows the state only through LoopTarget, so it can be driven in
// tests with a plain fake and an in-memory terminal.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "conversation/conversation.hpp"
#include "support/channel.hpp"
#include "terminal/event.hpp"
#include "terminal/event_source.hpp"
#include "terminal/screen.hpp"
#include "terminal/terminal_error.hpp"
#include "tui/login.hpp"

namespace vesk::tui {

// The wake-up period while something animates or waits on a clock.
inline constexpr std::chrono::milliseconds kTick{250};

// What the loop drives: the application state. Each call runs to completion
// on the loop's thread.
class LoopTarget {
 public:
  virtual ~LoopTarget() = default;
  // How long the loop may sleep before on_timer; none: until something happens.
  virtual std::optional<std::chrono::milliseconds> next_wakeup(std::chrono::milliseconds tick) = 0;
  virtual void on_timer() = 0;
  virtual void apply(conversation::Update update) = 0;
  // A sign-in's step, sent from the thread it runs on.
  virtual void apply_notice(const Notice& notice) { (void)notice; }
  // Whether the banner's counts are still to come; the loop then looks for
  // them every tick.
  virtual bool banner_due() const = 0;
  // Applies the counts when they (or the news that none will come) are
  // there; false while still waiting.
  virtual bool settle_banner() = 0;
  // Keys, mouse events and pastes; focus changes and resizes only redraw.
  virtual void handle(const terminal::Event& event) = 0;
  // A file to open in the external editor, taken once.
  virtual std::optional<std::filesystem::path> take_edit() = 0;
  // Text the person asked to copy, taken once; only their own copy actions
  // put anything here, so nothing shown can write to the clipboard.
  virtual std::optional<std::string> take_copy() { return std::nullopt; }
  virtual bool mouse_wanted() const = 0;
  virtual bool quit() const = 0;
  // Draws into the blank `frame`; returns where the cursor goes, none to hide it.
  virtual std::optional<terminal::Position> draw(terminal::Buffer& frame) = 0;
};

// Where the loop reads the terminal from. The loop stops it (destroys it)
// while the external editor runs and starts a fresh one afterwards.
using EventSourceFactory = std::function<std::unique_ptr<terminal::EventSource>()>;

struct LoopSources {
  support::Receiver<conversation::Update> conversation;
  support::Receiver<conversation::Update> own;
  std::optional<support::Receiver<Notice>> notices = std::nullopt;
};

struct LoopTerminal {
  terminal::Screen& screen;
  terminal::Tty tty;
  EventSourceFactory events;
  // Already reading, when the caller started it early (so that a signal that
  // comes before the loop runs already reaches it); else made from `events`.
  std::unique_ptr<terminal::EventSource> source = nullptr;
  // How the external editor is run (replaced in tests).
  std::string editor = "vim";
};

// Draws one frame: adopts a new terminal size, draws and presents.
std::expected<void, terminal::TerminalError> draw_frame(terminal::Screen& screen, LoopTarget& target);

// Runs until the target asks to quit, the terminal input ends, or an
// interrupt, termination, hang-up or quit signal arrives (all successes), or
// until reading, drawing, the editor or the mouse switch fails. The terminal
// is left in full-screen mode either way, with the answers to the screen's
// status queries taken in (or counted as lost); the caller restores it.
std::expected<void, terminal::TerminalError> event_loop(LoopTerminal terminal, LoopTarget& target,
                                                        LoopSources sources, bool mouse_now);

}  // namespace vesk::tui
