// EventSource: the terminal event stream. One thread waits (poll, then read)
// on the terminal and on the signal pipe and sends what it decodes through a
// channel: keys, mouse events, pastes and focus changes from the input, a
// ResizeEvent with the new size on a window change, and SignalEvents for
// interrupt, termination, hang-up, quit, stop and continue. The event loop
// polls the receiver's fd together with its other channels.
//
// The stream ends (the channel closes) at the end of input; a read error is
// sent as the last item before that. Destroying the source stops and joins
// the thread and puts the signal handlers back. The descriptors are never
// made non-blocking: they are shared with the shell.
#pragma once

#include <expected>
#include <thread>

#include "support/channel.hpp"
#include "support/unique_fd.hpp"
#include "terminal/event.hpp"
#include "terminal/full_screen.hpp"
#include "terminal/terminal_error.hpp"

namespace vesk::terminal {

using EventItem = std::expected<Event, TerminalError>;

class EventSource {
 public:
  // Starts reading `tty.input`; window sizes are read from `tty.output`.
  explicit EventSource(Tty tty = {});
  ~EventSource();
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // The receiving end of the stream; can be taken once.
  support::Receiver<EventItem> take_events();

 private:
  std::optional<support::Receiver<EventItem>> events_;
  support::UniqueFd stop_;
  std::jthread reader_;
};

// Before the terminal is given away, once the source that filled `events`
// has stopped: takes in the answers `screen` is still owed, those among
// `events` first, then the terminal's own (await_status_answers). The other
// events are dropped.
void take_owed_answers(Screen& screen, Tty tty, support::Receiver<EventItem>& events);

}  // namespace vesk::terminal
