#include "tui/event_loop.hpp"

#include <poll.h>

#include <array>
#include <cerrno>
#include <random>
#include <variant>

#include "support/overloaded.hpp"
#include "terminal/clipboard.hpp"
#include "terminal/full_screen.hpp"
#include "tui/external_editor.hpp"

namespace vesk::tui {
namespace {

using Clock = std::chrono::steady_clock;
using terminal::TerminalError;

// The sources in the order the rotation counts them.
enum Source : std::size_t { kTimer, kConversation, kOwn, kNotice, kBanner, kTerminal, kSourceCount };

// How many waiting updates one pass applies from a channel before it draws.
constexpr std::size_t kUpdatesPerPass = 256;

// What handling one ready source came to.
enum class Step { handled, nothing, finish };

class Loop {
 public:
  Loop(LoopTerminal terminal, LoopTarget& target, LoopSources sources, bool mouse_now)
      : term_(std::move(terminal)),
        target_(target),
        conversation_(std::move(sources.conversation)),
        own_(std::move(sources.own)),
        notices_(std::move(sources.notices)),
        mouse_now_(mouse_now),
        random_(std::random_device{}()) {}

  std::expected<void, TerminalError> run() {
    start_reading();
    auto ended = loop();
    stop_reading();
    return ended;
  }

 private:
  std::expected<void, TerminalError> loop() {
    for (;;) {
      auto step = pass();
      if (!step) return std::unexpected(step.error());
      if (*step == Step::finish) return {};
      if (*step == Step::nothing) continue;
      if (auto after = after_event(); !after) return after;
      if (target_.quit()) return {};
    }
  }

  void start_reading() {
    source_ = term_.source ? std::move(term_.source) : term_.events();
    events_.emplace(source_->take_events());
  }

  // Before the terminal is given away (to the shell, an editor, or for
  // good): reading stops, and the answers the screen is still owed are
  // taken in first, or they would reach whoever reads the terminal next as
  // if typed. What else was read meanwhile goes with them.
  void stop_reading() {
    source_.reset();  // joined: whatever it read is in the channel now
    if (events_) terminal::take_owed_answers(term_.screen, term_.tty, *events_);
    events_.reset();
  }

  // Waits for one source and handles one item of it.
  std::expected<Step, TerminalError> pass() {
    const auto wakeup = target_.next_wakeup(kTick);
    const auto now = Clock::now();
    const auto deadline = wakeup ? std::optional(now + *wakeup) : std::nullopt;
    const bool banner_due = target_.banner_due();
    auto wait_until = deadline;
    if (banner_due && (!wait_until || *wait_until > now + kTick)) wait_until = now + kTick;
    // A frame held back for a slow terminal is written at the latest then.
    const auto held = term_.screen.held_until();
    if (held && (!wait_until || *wait_until > *held)) wait_until = *held;

    std::array<int, kSourceCount> fds{};
    fds.fill(-1);
    if (conversation_) fds[kConversation] = conversation_->fd();
    if (own_) fds[kOwn] = own_->fd();
    if (notices_) fds[kNotice] = notices_->fd();
    if (events_) fds[kTerminal] = events_->fd();
    std::array<pollfd, kSourceCount> polled{};
    nfds_t count = 0;
    std::array<int, kSourceCount> slot{};
    slot.fill(-1);
    for (std::size_t s = 0; s < kSourceCount; ++s) {
      if (fds[s] < 0) continue;
      slot[s] = static_cast<int>(count);
      polled[count++] = pollfd{.fd = fds[s], .events = POLLIN, .revents = 0};
    }
    int timeout_ms = -1;
    if (wait_until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wait_until - Clock::now());
      timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (::poll(polled.data(), count, timeout_ms) < 0) {
      if (errno == EINTR) return Step::nothing;
      return std::unexpected(TerminalError::from_errno("could not wait for events", errno));
    }

    std::array<bool, kSourceCount> ready{};
    ready[kTimer] = deadline && Clock::now() >= *deadline;
    ready[kBanner] = banner_due;
    for (std::size_t s = 0; s < kSourceCount; ++s) {
      if (slot[s] >= 0) ready[s] = polled[static_cast<std::size_t>(slot[s])].revents != 0;
    }
    // Every ready source gets its turn before the one redraw of the pass, so a
    // key typed during a burst of updates waits for one frame, not for a
    // frame per update ahead of it.
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, kSourceCount - 1)(random_);
    Step result = held && Clock::now() >= *held ? Step::handled : Step::nothing;
    for (std::size_t i = 0; i < kSourceCount; ++i) {
      const std::size_t s = (start + i) % kSourceCount;
      if (!ready[s]) continue;
      auto step = take(static_cast<Source>(s));
      if (!step || *step == Step::finish) return step;
      if (*step == Step::handled) result = Step::handled;
      if (target_.quit()) break;
    }
    return result;
  }

  std::expected<Step, TerminalError> take(Source source) {
    switch (source) {
      case kTimer:
        target_.on_timer();
        return Step::handled;
      case kConversation:
        return take_update(conversation_);
      case kOwn:
        return take_update(own_);
      case kNotice:
        return take_notices();
      case kBanner:
        return target_.settle_banner() ? Step::handled : Step::nothing;
      case kTerminal:
        return take_event();
      case kSourceCount:
        break;
    }
    return Step::nothing;
  }

  // Applies what is waiting on `from`, up to a bound that keeps one pass short.
  std::expected<Step, TerminalError> take_update(std::optional<support::Receiver<conversation::Update>>& from) {
    Step step = Step::nothing;
    for (std::size_t taken = 0; taken < kUpdatesPerPass; ++taken) {
      auto got = from->try_recv();
      if (!got) {
        // A closed channel stays readable for ever; it is never ready again.
        if (got.error() == support::RecvError::closed) from.reset();
        break;
      }
      target_.apply(std::move(*got));
      step = Step::handled;
      if (target_.quit()) break;
    }
    return step;
  }

  Step take_notices() {
    Step step = Step::nothing;
    for (std::size_t taken = 0; taken < kUpdatesPerPass; ++taken) {
      auto got = notices_->try_recv();
      if (!got) {
        if (got.error() == support::RecvError::closed) notices_.reset();
        break;
      }
      target_.apply_notice(*got);
      step = Step::handled;
    }
    return step;
  }

  std::expected<Step, TerminalError> take_event() {
    auto got = events_->try_recv();
    if (!got) {
      if (got.error() == support::RecvError::closed) return Step::finish;  // end of input quits
      return Step::nothing;
    }
    if (!*got) return std::unexpected(got->error());
    const terminal::Event& event = **got;
    if (const auto* signal = std::get_if<terminal::SignalEvent>(&event)) return on_signal(*signal);
    // The terminal caught up: the frame held back for it is drawn now.
    if (std::holds_alternative<terminal::StatusReportEvent>(event)) {
      return term_.screen.acknowledge() ? Step::handled : Step::nothing;
    }
    target_.handle(event);
    return Step::handled;
  }

  std::expected<Step, TerminalError> on_signal(const terminal::SignalEvent& signal) {
    switch (signal.kind) {
      case terminal::SignalKind::suspend: {
        stop_reading();
        auto back = terminal::suspend(term_.screen, term_.tty, mouse_now_);
        start_reading();
        if (!back) return std::unexpected(back.error());
        return Step::handled;
      }
      case terminal::SignalKind::resumed:
        // Whoever stopped us may have changed the terminal's settings.
        if (auto back = terminal::reenter(term_.screen, term_.tty, mouse_now_); !back) {
          return std::unexpected(back.error());
        }
        return Step::handled;
      default:
        // Interrupt, termination, hang-up, quit: end as quitting does.
        return Step::finish;
    }
  }

  std::expected<void, TerminalError> after_event() {
    if (auto text = target_.take_copy()) {
      // A copy that cannot be written is lost; the session goes on.
      (void)terminal::copy_to_clipboard(term_.screen.backend(), *text);
    }
    if (auto path = target_.take_edit()) {
      // The editor reads the terminal now, not us.
      stop_reading();
      auto edited = edit_in_terminal(term_.screen, term_.tty, mouse_now_, *path, term_.editor);
      start_reading();
      if (!edited) return edited;
    }
    if (target_.mouse_wanted() != mouse_now_) {
      mouse_now_ = target_.mouse_wanted();
      if (auto set = terminal::set_mouse_capture(term_.tty.output, mouse_now_); !set) return set;
    }
    // Leaving: a frame now would never be seen, and its status query would
    // only be one more answer to wait for.
    if (target_.quit()) return {};
    return draw_frame(term_.screen, target_);
  }

  LoopTerminal term_;
  LoopTarget& target_;
  std::optional<support::Receiver<conversation::Update>> conversation_;
  std::optional<support::Receiver<conversation::Update>> own_;
  std::optional<support::Receiver<Notice>> notices_;
  std::unique_ptr<terminal::EventSource> source_;
  std::optional<support::Receiver<terminal::EventItem>> events_;
  bool mouse_now_;
  std::minstd_rand random_;
};

}  // namespace

std::expected<void, TerminalError> draw_frame(terminal::Screen& screen, LoopTarget& target) {
  if (auto resized = screen.autoresize(); !resized) return resized;
  const auto cursor = target.draw(screen.frame());
  return screen.present(cursor);
}

std::expected<void, TerminalError> event_loop(LoopTerminal terminal, LoopTarget& target, LoopSources sources,
                                              bool mouse_now) {
  return Loop(std::move(terminal), target, std::move(sources), mouse_now).run();
}

}  // namespace vesk::tui
