/*
 * Runs a program on a pseudo-terminal of its own and plays the terminal's part for a test. The
 * constructor opens the terminal, forks the program onto its slave side, and starts one reader
 * thread that runs read_loop until the destructor writes to the wake pipe. The reader appends
 * everything read from the master to output_, feeds it to the emulated screen, counts status
 * queries, and schedules and writes their answers. Test-thread methods read that state under
 * mutex_ and wait on changed_, which the reader notifies after each read and whenever the answer
 * queue empties. type and write_due_answers share typing_ and answer_begun_ so that typed keys
 * never interleave with a multi-piece answer.
 */
#include "tests/support/pty_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>

#include "terminal/test_vterm.hpp"

namespace vesk::test_support {

using terminal::testing::VtermScreen;

namespace {

// One less than its size is how much of the output's tail count_queries looks through again on the
// next read.
constexpr std::string_view kStatusQuery = "\x1b[5n";

}  // namespace

// The query number is ignored, so every query gets the same single piece, due as soon as the query
// is read.
std::vector<AnswerPiece> answer_at_once(std::size_t) { return {{std::chrono::milliseconds(0), "\x1b[0n"}}; }

PtySession::PtySession(PtyOptions options)
    : status_answers_(std::move(options.status_answers)),
      screen_(std::make_unique<VtermScreen>(terminal::Size{options.columns, options.rows})) {
  struct winsize ws {};
  ws.ws_col = options.columns;
  ws.ws_row = options.rows;
  // On failure pid_ stays -1, so started() is false and no reader runs; the destructor closes only
  // descriptors that are not negative.
  if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::tcgetattr(slave_, &original_);
  original_flags_ = ::fcntl(slave_, F_GETFL);
  // The destructor writes one byte here to end read_loop; without the pipe there is no fork.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;

  // A non-const copy, because execv takes char* and string::data() gives one only on a non-const
  // string.
  std::vector<std::string> argv_text = options.argv;
  pid_ = ::fork();
  if (pid_ == 0) {
    for (const auto& name : options.env_remove) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.env_set) ::setenv(name.c_str(), value.c_str(), 1);
    // The exit codes 126, 125 and 127 tell a failed chdir, a failed terminal setup and a failed
    // exec apart in the wait status.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    // The child's standard streams share the open file of our slave end, so
    // its file status flags can be read here after it has ended.
    const int slave = ::dup(slave_);
    // login_tty starts a new session with the slave as its controlling terminal and standard
    // streams.
    if (slave < 0 || ::login_tty(slave) != 0) ::_exit(125);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  reader_ = std::thread([this] { read_loop(); });
}

PtySession::~PtySession() {
  // When wait_exit has already reaped the child, there is nothing to kill or wait for.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // This must come before the join, or the reader would stay blocked in poll and the join would
  // never return.
  if (wake_[1] >= 0) {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : {master_, slave_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void PtySession::read_loop() {
  for (;;) {
    // Due answers go out first; the result is the milliseconds until the next piece is due, or -1
    // (poll waits without limit) when none is queued.
    const int wait_ms = write_due_answers();
    pollfd fds[] = {{.fd = master_, .events = POLLIN, .revents = 0}, {.fd = wake_[0], .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      char buf[8192];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        std::size_t first_query = 0;
        std::size_t queries = 0;
        {
          std::lock_guard guard(mutex_);
          output_.append(buf, static_cast<std::size_t>(n));
          screen_->feed(std::string_view(buf, static_cast<std::size_t>(n)));
          // queries_ counts from 1, so the first new query is one past the total so far; for
          // example, 3 earlier queries make the next one number 4.
          first_query = queries_ + 1;
          queries = count_queries();
          changed_.notify_all();
        }
        // Called outside the lock because status_answers_ may call session methods that take
        // mutex_.
        schedule_answers(first_query, queries);
        continue;
      }
    }
    // Reached only when no data was just read, so output already waiting on the master is taken
    // before the wake byte ends the loop.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 && (fds[0].revents & POLLIN) == 0) {
      // Nobody holds the other end just now; wait for the wake-up instead of spinning.
      ::poll(&fds[1], 1, 20);
      if (fds[1].revents != 0) return;
    }
  }
}

// Called with mutex_ held; it searches only from scanned_ onward.
std::size_t PtySession::count_queries() {
  std::size_t count = 0;
  for (auto at = output_.find(kStatusQuery, scanned_); at != std::string::npos;
       at = output_.find(kStatusQuery, at + kStatusQuery.size())) {
    ++count;
  }
  // A query cut by the read is found whole next time.
  scanned_ = output_.size() - std::min(output_.size(), kStatusQuery.size() - 1);
  queries_ += count;
  // Lowered again per query in schedule_answers; wait_for_answers waits for it to reach zero.
  unscheduled_ += count;
  return count;
}

void PtySession::schedule_answers(std::size_t first, std::size_t count) {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t query = first; query < first + count; ++query) {
    // Asked without the lock: the test's function may look at the session.
    const auto pieces = status_answers_ ? status_answers_(query) : std::vector<AnswerPiece>{};
    std::lock_guard guard(mutex_);
    auto when = now;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      when += pieces[i].after;
      // Keeping each piece no earlier than the queue's last keeps the queue sorted, so answers
      // leave in query order and only the front needs checking; if the previous last piece is due
      // at now+50ms, a new piece with `after` 0 is also due at now+50ms.
      if (!answers_due_.empty()) when = std::max(when, answers_due_.back().when);
      answers_due_.push_back({when, pieces[i].bytes, i == 0, i + 1 == pieces.size()});
    }
    // Lowered under the same lock that queued the pieces, so no waiter sees an empty queue and
    // zero unscheduled before they are queued; an empty answer lowers it too.
    --unscheduled_;
  }
}

int PtySession::write_due_answers() {
  for (;;) {
    // An answer does not begin in the middle of what is being typed: its
    // first piece waits for the typing to end.
    std::unique_lock<std::mutex> typing(typing_, std::defer_lock);
    DuePiece piece;
    {
      std::lock_guard guard(mutex_);
      if (answers_due_.empty()) {
        // Wakes wait_for_answers, which waits for an empty queue.
        changed_.notify_all();
        return -1;
      }
      const auto left = answers_due_.front().when - std::chrono::steady_clock::now();
      if (left > std::chrono::steady_clock::duration::zero()) {
        // Rounded up so poll never wakes before the piece is due: 1.2ms left waits 2ms.
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      // type() holds typing_ for the whole write, so the first piece is retried after 1ms.
      if (answers_due_.front().first && !typing.try_lock()) return 1;
      piece = std::move(answers_due_.front());
      answers_due_.pop_front();
      // Set only for answers of two or more pieces; a single-piece answer is both first and last
      // and never blocks type().
      if (piece.first && !piece.last) answer_begun_ = true;
    }
    write_all(piece.bytes);
    if (piece.last && !piece.first) {
      std::lock_guard guard(mutex_);
      answer_begun_ = false;
      changed_.notify_all();
    }
  }
}

void PtySession::type(std::string_view bytes) {
  // Taking typing_ first keeps a new answer's first piece from starting during this write; the
  // wait then lets an answer already begun finish its last piece.
  const std::lock_guard typing(typing_);
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !answer_begun_; });
  }
  write_all(bytes);
}

void PtySession::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero-byte write drops the rest without reporting it.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ready runs with mutex_ held, on each notification, so it must not call session methods that lock
// mutex_.
bool PtySession::wait_until(const std::function<bool(const VtermScreen&)>& ready, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ready(*screen_); });
}

namespace {

// One line per row, frame removed and trailing spaces cut, matching what screen_text documents.
std::string rows_of(const VtermScreen& screen) {
  std::string dump = screen.dump();
  std::string out;
  std::size_t at = 0;
  while (at < dump.size()) {
    std::size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    std::string row = dump.substr(at, end - at);
    // dump() frames each row in '|'.
    if (row.size() >= 2 && row.front() == '|' && row.back() == '|') row = row.substr(1, row.size() - 2);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row;
    out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace

bool PtySession::wait_for_text(std::string_view text, std::chrono::milliseconds timeout) {
  // Rows are joined with newlines, so text matches only inside one row.
  return wait_until([&](const VtermScreen& s) { return rows_of(s).find(text) != std::string::npos; }, timeout);
}

bool PtySession::wait_for_output(std::string_view bytes, std::size_t from, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // from is an offset into output_, such as output().size() taken before typing.
  return changed_.wait_for(lock, timeout, [&] { return output_.find(bytes, from) != std::string::npos; });
}

std::string PtySession::screen_text() const {
  std::lock_guard guard(mutex_);
  return rows_of(*screen_);
}

bool PtySession::shows(std::string_view text) const { return screen_text().find(text) != std::string::npos; }

std::string PtySession::output() const {
  std::lock_guard guard(mutex_);
  return output_;
}

bool PtySession::alternate_screen() const {
  std::lock_guard guard(mutex_);
  return screen_->alternate_screen();
}

std::size_t PtySession::status_queries() const {
  std::lock_guard guard(mutex_);
  return queries_;
}

bool PtySession::wait_for_answers(std::chrono::milliseconds timeout) {
  // A query still in the terminal's buffer (a frame's text read before its
  // query) is only seen once the output settles: its answer is owed too.
  settle_output();
  {
    std::unique_lock lock(mutex_);
    // Both must hold: every piece written and every counted query given its pieces.
    if (!changed_.wait_for(lock, timeout, [&] { return answers_due_.empty() && unscheduled_ == 0; })) return false;
  }
  // The second settle lets the reader take what the answers made the terminal echo.
  settle_output();
  return true;
}

pid_t PtySession::foreground_group() const { return ::tcgetpgrp(master_); }

bool PtySession::cursor_visible() const {
  std::lock_guard guard(mutex_);
  return screen_->cursor_visible();
}

std::optional<int> PtySession::wait_exit(std::chrono::milliseconds timeout) {
  // The child is reaped once; later calls return the status kept then.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG polling every 10ms keeps the deadline in force.
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      status_ = status;
      break;
    }
    // Any error but EINTR, such as there being no such child, ends the wait with no status.
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  settle_output();
  return status_;
}

// What was written last is in the terminal's buffer: let the reader take it.
void PtySession::settle_output() {
  // Up to 100 checks 10ms apart while FIONREAD reports unread bytes on the master; the extra 20ms
  // lets the reader feed what it just read to the screen.
  for (int i = 0; i < 100; ++i) {
    int pending = 0;
    if (::ioctl(master_, FIONREAD, &pending) != 0 || pending == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

struct termios PtySession::settings() const {
  struct termios now {};
  ::tcgetattr(slave_, &now);
  return now;
}

int PtySession::file_flags() const { return ::fcntl(slave_, F_GETFL); }

// For "?2004" it compares the last ESC [?2004h with the last ESC [?2004l: on after off, or on with
// no off, is true; never switched on is false.
bool mode_left_on(std::string_view output, std::string_view mode) {
  const std::string on = "\x1b[" + std::string(mode) + "h";
  const std::string off = "\x1b[" + std::string(mode) + "l";
  const std::size_t last_on = output.rfind(on);
  const std::size_t last_off = output.rfind(off);
  if (last_on == std::string_view::npos) return false;
  return last_off == std::string_view::npos || last_off < last_on;
}

}  // namespace vesk::test_support
