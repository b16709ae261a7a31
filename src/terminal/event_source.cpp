/*
 * Runs one reader thread that waits with poll on a stop eventfd, the signal pipe and the terminal
 * input, and sends what it gets through a channel: signal numbers become events through
 * signal_event, and input bytes go through an InputDecoder. The constructor makes the channel, the
 * eventfd and the thread; the destructor writes to the eventfd to wake the thread, joins it and
 * only then closes the signal pipe. take_owed_answers is for after that stop: it empties the
 * channel of status answers before reading the rest from the terminal.
 */
#include "terminal/event_source.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <utility>
#include <variant>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "support/thread_start.hpp"
#include "terminal/input_decoder.hpp"
#include "terminal/signals.hpp"

namespace vesk::terminal {
namespace {

// A window change reads the new size from the output descriptor and gives no event when that size
// cannot be read; any signal not listed is dropped.
std::optional<Event> signal_event(int signal_number, const Tty& tty) {
  switch (signal_number) {
    case SIGWINCH: {
      auto size = terminal_size(tty.output);
      if (!size) return std::nullopt;
      return ResizeEvent{size->columns, size->rows};
    }
    case SIGINT:
      return SignalEvent{SignalKind::interrupt};
    case SIGTERM:
      return SignalEvent{SignalKind::terminate};
    case SIGHUP:
      return SignalEvent{SignalKind::hang_up};
    case SIGQUIT:
      return SignalEvent{SignalKind::quit};
    case SIGTSTP:
      return SignalEvent{SignalKind::suspend};
    case SIGCONT:
      return SignalEvent{SignalKind::resumed};
    default:
      return std::nullopt;
  }
}

// The poll timeout comes from the decoder: while it holds an unfinished sequence, such as a lone
// Esc, wait() says how long to wait, and a poll that times out makes timeout() hand over what it
// held; otherwise the wait is unbounded (-1).
void read_loop(Tty tty, int signal_fd, int stop_fd, support::Sender<EventItem> events) {
  InputDecoder decoder;
  // Send results are ignored; a receiver that went away is noticed at the next wake-up through
  // is_closed().
  const auto send_all = [&](std::vector<Event> decoded) {
    for (auto& e : decoded) (void)events.send(std::move(e));
  };
  for (;;) {
    pollfd fds[] = {{.fd = stop_fd, .events = POLLIN, .revents = 0},
                    {.fd = signal_fd, .events = POLLIN, .revents = 0},
                    {.fd = tty.input, .events = POLLIN, .revents = 0}};
    const auto wait = decoder.wait();
    const int wait_ms = wait ? static_cast<int>(wait->count()) : -1;
    const int ready = ::poll(fds, std::size(fds), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      (void)events.send(std::unexpected(TerminalError::from_errno("could not wait for terminal input", errno)));
      return;
    }
    if (ready == 0) {
      send_all(decoder.timeout());
      continue;
    }
    // The stop descriptor is checked before the others, so a stop ends the thread even when input
    // is ready at the same time.
    if (fds[0].revents != 0 || events.is_closed()) return;
    if ((fds[1].revents & POLLIN) != 0) {
      char numbers[64];
      // Each byte read is one signal number; a failed read gives n < 0 and the loop does not run.
      const ssize_t n = ::read(signal_fd, numbers, sizeof numbers);
      for (ssize_t i = 0; i < n; ++i) {
        if (auto e = signal_event(numbers[i], tty)) (void)events.send(std::move(*e));
      }
    }
    if (fds[2].revents != 0) {
      char buf[4096];
      const ssize_t n = ::read(tty.input, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        (void)events.send(std::unexpected(TerminalError::from_errno("could not read from the terminal", errno)));
        return;
      }
      // End of input: what the decoder still holds is handed over first, so a trailing Esc still
      // arrives before the thread returns and the stream ends.
      if (n == 0) {
        send_all(decoder.timeout());
        return;
      }
      send_all(decoder.feed(std::string_view(buf, static_cast<std::size_t>(n))));
    }
  }
}

}  // namespace

// The channel exists before anything can fail, so a failure here is sent as the stream's only item
// instead of being lost.
EventSource::EventSource(Tty tty) {
  auto [tx, rx] = support::channel<EventItem>();
  events_.emplace(std::move(rx));
  stop_ = support::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) {
    // Without a way to stop it the thread could never be joined; the stream
    // ends at once with the reason instead.
    (void)tx.send(std::unexpected(TerminalError::from_errno("could not start reading the terminal", errno)));
    return;
  }
  const int signal_fd = signals::open_pipe();
  auto reader = support::start_thread("vesk-terminal", [tty, signal_fd, stop_fd = stop_.get(), tx]() mutable {
    read_loop(tty, signal_fd, stop_fd, std::move(tx));
  });
  // The destructor returns early when no thread runs, so the pipe opened above is closed here.
  if (!reader) {
    signals::close_pipe();
    (void)tx.send(std::unexpected(
        TerminalError{TerminalError::Kind::io, "could not start reading the terminal: " + reader.error()}));
    return;
  }
  reader_ = std::move(*reader);
}

// Writing 1 to the eventfd makes it readable and wakes the thread's poll; the join comes before
// close_pipe so the thread never reads a closed pipe.
EventSource::~EventSource() {
  if (!reader_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  reader_.join();
  signals::close_pipe();
}

// events_ is emptied here, so this works once only.
support::Receiver<EventItem> EventSource::take_events() {
  auto rx = std::move(*events_);
  events_.reset();
  return rx;
}

// try_recv never blocks: it takes what is already in the channel, counts each StatusReportEvent as
// one answered query and drops errors and other events.
void take_owed_answers(Screen& screen, Tty tty, support::Receiver<EventItem>& events) {
  for (auto got = events.try_recv(); got; got = events.try_recv()) {
    if (*got && std::holds_alternative<StatusReportEvent>(**got)) (void)screen.acknowledge();
  }
  await_status_answers(screen, tty);
}

}  // namespace vesk::terminal
