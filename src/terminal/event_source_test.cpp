/*
 * Tests of EventSource through a pseudo-terminal: the test writes bytes on the master side as if
 * typed, the source reads the slave side, and each item is taken from the receiver with a long
 * deadline. They cover keys, pastes and a lone Esc being decoded, a status answer split across two
 * reads, signals becoming events, end of input closing the stream, and a read error coming as the
 * last item.
 */
#include "terminal/event_source.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "terminal/input_decoder.hpp"
#include "terminal/signals.hpp"

namespace vesk::terminal {
namespace event_source_test {

using support::UniqueFd;

struct Pty {
  UniqueFd master;
  UniqueFd slave;
};

// The 80x24 size is set at open so the slave has a window size to report from the start.
Pty open_test_pty() {
  int master = -1;
  int slave = -1;
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  return Pty{UniqueFd(master), UniqueFd(slave)};
}

// Generous: the machine running the tests may be loaded.
EventItem next_item(support::Receiver<EventItem>& rx) {
  // A timeout becomes an error item, so the caller goes on after the failed expectation instead of
  // using an empty result.
  auto item = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30), support::CancelToken());
  EXPECT_TRUE(item.has_value()) << "no event came";
  if (!item) return std::unexpected(TerminalError{TerminalError::Kind::io, "no event"});
  return std::move(*item);
}

// An error item fails the test and gives a default Event, a default KeyEvent, which then fails the
// caller's comparison too.
Event next_event(support::Receiver<EventItem>& rx) {
  auto item = next_item(rx);
  EXPECT_TRUE(item.has_value()) << item.error().message;
  return item ? *item : Event{};
}

void type(const Pty& pty, std::string_view bytes) {
  // ASSERT in a void helper only leaves the helper; the test itself goes on.
  ASSERT_EQ(::write(pty.master.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(EventSource, DecodesWhatIsTyped) {
  Pty pty = open_test_pty();
  // Raw mode on the slave makes its line discipline pass bytes at once and unchanged; otherwise
  // reads would wait for a line end.
  struct termios raw {};
  ::tcgetattr(pty.slave.get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(pty.slave.get(), TCSANOW, &raw);
  EventSource source(Tty{.input = pty.slave.get(), .output = pty.slave.get()});
  auto rx = source.take_events();
  // One write holding three events: the decoder must split it into a character, an up key with
  // control and a bracketed paste.
  type(pty, "a\x1b[1;5A\x1b[200~pasted\x1b[201~");
  EXPECT_EQ(next_event(rx), Event{char_key(U'a')});
  EXPECT_EQ(next_event(rx), Event{key(KeyCode::up, {.control = true})});
  EXPECT_EQ(next_event(rx), Event{PasteEvent{"pasted"}});
  // A lone Esc becomes a key without anything more being typed.
  type(pty, "\x1b");
  EXPECT_EQ(next_event(rx), Event{key(KeyCode::escape)});
}

// A status answer cut in two with a pause between the reads (a slow link)
// is still one answer: its last letter is not a key.
TEST(EventSource, AStatusAnswerInTwoReadsIsOneAnswer) {
  Pty pty = open_test_pty();
  struct termios raw {};
  ::tcgetattr(pty.slave.get(), &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(pty.slave.get(), TCSANOW, &raw);
  EventSource source(Tty{.input = pty.slave.get(), .output = pty.slave.get()});
  auto rx = source.take_events();
  type(pty, "\x1b[0");
  // Sleeping past kEscapeWait lets poll time out while "\x1b[0" is held; the decoder must keep it
  // as an unfinished answer and not give it out as keys, so "n" completes it and "k" is a key of
  // its own.
  std::this_thread::sleep_for(kEscapeWait + std::chrono::milliseconds(50));
  type(pty, "nk");
  EXPECT_EQ(next_event(rx), Event{StatusReportEvent{}});
  EXPECT_EQ(next_event(rx), Event{char_key(U'k')});
}

TEST(EventSource, SignalsBecomeEvents) {
  Pty pty = open_test_pty();
  EventSource source(Tty{.input = pty.slave.get(), .output = pty.slave.get()});
  auto rx = source.take_events();

  struct winsize ws {};
  ws.ws_row = 30;
  ws.ws_col = 100;
  // The master sets the new size; raising SIGWINCH in this process makes the thread read 100x30
  // from the slave.
  ASSERT_EQ(::ioctl(pty.master.get(), TIOCSWINSZ, &ws), 0);
  ::raise(SIGWINCH);
  EXPECT_EQ(next_event(rx), Event(ResizeEvent{100, 30}));

  // Caught, so the test process is not stopped.
  ::raise(SIGTSTP);
  EXPECT_EQ(next_event(rx), Event{SignalEvent{SignalKind::suspend}});
  ::raise(SIGCONT);
  EXPECT_EQ(next_event(rx), Event{SignalEvent{SignalKind::resumed}});

  // Termination signals reach the pipe only while the full screen is on.
  struct termios settings {};
  ::tcgetattr(pty.slave.get(), &settings);
  signals::arm_restore(pty.slave.get(), pty.slave.get(), settings);
  ::raise(SIGTERM);
  EXPECT_EQ(next_event(rx), Event{SignalEvent{SignalKind::terminate}});
  signals::disarm_restore();
}

// A pipe as input lets the test make a real end of input by closing its write end.
TEST(EventSource, EndOfInputClosesTheStream) {
  Pty pty = open_test_pty();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  EventSource source(Tty{.input = read_end.get(), .output = pty.slave.get()});
  auto rx = source.take_events();
  ASSERT_EQ(::write(write_end.get(), "q\x1b", 2), 2);
  write_end.reset();
  EXPECT_EQ(next_event(rx), Event{char_key(U'q')});
  EXPECT_EQ(next_event(rx), Event{key(KeyCode::escape)});
  // After the last event, recv fails with closed rather than timing out, showing the thread has
  // ended and the stream is over.
  auto end = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30), support::CancelToken());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), support::RecvError::closed);
}

TEST(EventSource, ReadErrorIsTheLastItem) {
  Pty pty = open_test_pty();
  // poll() calls a directory readable and read() refuses it.
  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  EventSource source(Tty{.input = directory.get(), .output = pty.slave.get()});
  auto rx = source.take_events();
  auto item = next_item(rx);
  ASSERT_FALSE(item);
  EXPECT_NE(item.error().message.find("could not read from the terminal"), std::string::npos)
      << item.error().message;
  // Nothing follows the error: the thread returned after sending it.
  auto end = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(30), support::CancelToken());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), support::RecvError::closed);
}

}  // namespace event_source_test
}  // namespace vesk::terminal
