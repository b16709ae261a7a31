// PtySession: a program (the real `vesk`) run on a pseudo-terminal of its
// own, the way a person's terminal runs it. Everything it writes is kept and
// fed to a terminal emulator (libvterm), so a test reads the screen as the
// person would see it, types keys, sends signals, and checks what the
// terminal is left in after the program has ended. Like a real terminal it
// answers the program's status queries (ESC [5n, "ready": ESC [0n); a test
// can make it answer late, in pieces or not at all.
//
//   PtySession vesk({.argv = {VESK_BINARY}, .cwd = project, .env_set = env});
//   ASSERT_TRUE(vesk.wait_for_text("› "));
//   vesk.type("hello\r");
//   ASSERT_TRUE(vesk.wait_for_text("Hello there"));
//   vesk.type("\x04");
//   auto status = vesk.wait_exit();
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::terminal::testing {
class VtermScreen;
}

namespace vesk::test_support {

// One piece of the terminal's answer to a status query: `bytes`, written
// `after` the previous piece (the first piece: after the query was read).
// Answers go out in the order of their queries, as a terminal's do.
struct AnswerPiece {
  std::chrono::milliseconds after{0};
  std::string bytes;
};
// The pieces of the answer to the `query`th status query (counted from 1);
// none: it is never answered. Called on the session's reading thread.
using StatusAnswers = std::function<std::vector<AnswerPiece>(std::size_t query)>;
// "Ready", at once.
std::vector<AnswerPiece> answer_at_once(std::size_t query);

struct PtyOptions {
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env_set;  // added to ours
  std::vector<std::string> env_remove;                       // taken out of ours first
  std::uint16_t columns = 100;
  std::uint16_t rows = 30;
  StatusAnswers status_answers = answer_at_once;
};

class PtySession {
 public:
  explicit PtySession(PtyOptions options);
  // Kills the program if it still runs.
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes to the terminal as typing (or pasting) would. A terminal writes
  // its answer before what is typed after it began: keys never land between
  // the pieces of an answer.
  void type(std::string_view bytes);

  // Waits until the screen shows `text` (on one row), or the deadline passes.
  bool wait_for_text(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until `ready` holds for the screen.
  bool wait_until(const std::function<bool(const terminal::testing::VtermScreen&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until the raw output holds `bytes` at or after `from`.
  bool wait_for_output(std::string_view bytes, std::size_t from = 0,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The screen's rows, one per line, trailing blanks cut.
  std::string screen_text() const;
  bool shows(std::string_view text) const;
  // Everything the program wrote so far.
  std::string output() const;
  bool alternate_screen() const;
  bool cursor_visible() const;
  // Status queries read so far.
  std::size_t status_queries() const;
  // Waits until every answer due so far has been written (and what that
  // made the terminal echo has been read); false at the deadline.
  bool wait_for_answers(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The terminal's foreground process group: the job a shell in it runs.
  pid_t foreground_group() const;

  // Waits for the program to end and for its last output; the wait status,
  // or none at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The terminal's settings and file status flags now (also after the
  // program ended: the test keeps the terminal open), and as they were before
  // the program started.
  struct termios settings() const;
  int file_flags() const;
  const struct termios& original_settings() const { return original_; }
  int original_file_flags() const { return original_flags_; }

 private:
  void read_loop();
  // Counts the status queries in what was just read (with the lock held).
  std::size_t count_queries();
  // Schedules the answers to queries first .. first + count - 1.
  void schedule_answers(std::size_t first, std::size_t count);
  // Writes the answers whose time has come; gives the wait until the next.
  int write_due_answers();
  void write_all(std::string_view bytes);
  void settle_output();

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  struct termios original_ {};
  int original_flags_ = 0;
  std::optional<int> status_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  StatusAnswers status_answers_;
  std::size_t scanned_ = 0;  // output_ looked through for queries
  std::size_t queries_ = 0;
  std::size_t unscheduled_ = 0;  // queries counted whose answers are not scheduled yet
  // Answer pieces still to write, by when, in order.
  struct DuePiece {
    std::chrono::steady_clock::time_point when;
    std::string bytes;
    bool first = false;  // of its answer
    bool last = false;
  };
  std::deque<DuePiece> answers_due_;
  // An answer's first piece is written and its last is not yet.
  bool answer_begun_ = false;
  // Held while typing, and while an answer's first piece is written.
  std::mutex typing_;
  std::unique_ptr<terminal::testing::VtermScreen> screen_;
  std::thread reader_;
};

// Whether the output leaves the private mode `mode` ("?2004", "?1000", …)
// switched on: its last switch is an "h".
bool mode_left_on(std::string_view output, std::string_view mode);

}  // namespace vesk::test_support
