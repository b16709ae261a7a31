// Child processes: start a program as the leader of a new session and process group, its
// arguments as given (no shell reads them: a child that must end with us first waits at a gate
// held by /bin/sh, which hands them on to the program unread), talk to it through close-on-exec
// pipes, wait for it with a deadline and a CancelToken, and stop it with everything it started.
// Tools, hooks, MCP servers and the sandbox start children here; `run` is the one-call form capturing capped output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/cancel_token.hpp"
#include "support/process_pipe.hpp"

namespace vesk::support {

struct ProcessError {
  enum class Kind {
    not_found,          // no such program or working directory
    permission_denied,  // found but not executable / not enterable
    spawn_failed,       // any other failure to start
    io,                 // reading, writing or watching the child failed
    wait_failed,        // the child could not be waited for
    timed_out,
    cancelled,
  };
  Kind kind;
  std::string message;
};

enum class Stdio {
  inherit,    // the child shares ours
  null,       // /dev/null
  pipe,       // a pipe to us
  to_stderr,  // stdout only: wherever the child's stderr goes. Use this where
              // our own stdout carries a protocol and must stay clean.
};

struct ProcessSpec {
  // argv[0] is the program: a path when it holds a '/', else looked up in the
  // PATH of the child's environment (ours when that has none).
  std::vector<std::string> argv{};
  std::optional<std::filesystem::path> cwd{};
  // Start from an empty environment instead of ours; env_set then is all of it.
  bool clear_env = false;
  std::vector<std::pair<std::string, std::string>> env_set{};  // added or replaced
  std::vector<std::string> env_remove{};                       // applied before env_set
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // Descriptors the child gets besides its standard streams: the i-th becomes
  // descriptor 3 + i in the child. Keep ours close-on-exec: then only this
  // child receives them, never one that another thread starts meanwhile.
  // Copies of a spec share the open file, and its offset: one the child reads
  // (a pipe, a memory file) serves a single spawn. `run` closes ours once the
  // child is started. An empty one fails the spawn.
  std::vector<std::shared_ptr<const UniqueFd>> pass_fds{};
  // End the child's whole group when this process ends, however it ends (a
  // SIGKILL included), through the group reaper (support/group_reaper.hpp).
  // The program runs only once the reaper watches the group: until then a
  // shell holds the child (one exec more, and at most six descriptors passed).
  // For children nothing else ends with us: a shell command outside the
  // sandbox, an MCP server. Not for a command that must finish what it began
  // (a git updating the work tree): cut short, it would leave worse behind.
  bool end_with_parent = false;
  // Holds the program back until this gives true: with `end_with_parent` the
  // child starts and waits at its gate meanwhile, so whatever it is called
  // for goes on beside the shell's start; without it, it is called before the
  // child starts. False ends the held child before its program ran, and the
  // spawn fails as `cancelled`. Called once, on the spawning thread.
  std::function<bool()> hold_until{};
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
};

// A started child. Not for concurrent use: to stop a wait from another thread,
// cancel its CancelToken. Dropping a handle whose process has not been waited
// for kills the whole group (SIGKILL); dropping any handle reaps the leader, so
// it never leaves a zombie.
//
// The leader is reaped only when the handle is dropped: until then an ended
// leader stays a zombie, which keeps its id (the group's id) from passing to
// another process, so signalling the group through a live handle can never
// reach a stranger, however long ago the leader ended.
class ChildProcess {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  static std::expected<ChildProcess, ProcessError> spawn(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  // Also the id of the child's process group and session.
  pid_t pid() const { return pid_; }
  // Readable once the process has ended: lets a poll() loop watch it with its pipes.
  int pidfd() const { return pidfd_.get(); }

  // The parent ends of the pipes, -1 where the stream is not a pipe (or was
  // taken or closed). They are blocking descriptors.
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  PipeEnd take_stdin() { return std::move(stdin_); }
  PipeEnd take_stdout() { return std::move(stdout_); }
  PipeEnd take_stderr() { return std::move(stderr_); }

  // Writes all of `bytes` to the child's stdin (blocking). A child that has
  // closed its stdin gives an `io` error, never SIGPIPE.
  std::expected<void, ProcessError> write_stdin(std::string_view bytes);
  void close_stdin() { stdin_.reset(); }

  // Waits for the leader to end (it is reaped when the handle is dropped).
  // Gives `timed_out` or `cancelled` when those come first; the process is
  // left running then.
  std::expected<ExitStatus, ProcessError> wait(time_point deadline = time_point::max(),
                                               const CancelToken& cancel = {});
  // The leader's status once a wait has seen it end.
  std::optional<ExitStatus> exit_status() const { return status_; }

  // SIGTERM to the whole group, up to `grace` for the group to end, then
  // SIGKILL to the group; gives the leader's status. A zero grace kills at
  // once. Also reaches what the leader left behind when it has already ended.
  std::expected<ExitStatus, ProcessError> kill_group(std::chrono::milliseconds grace);

 private:
  ChildProcess() = default;
  // Notes the leader's status if it has ended (or, with `block`, once it
  // ends), leaving it unreaped.
  std::expected<bool, ProcessError> observe(bool block);
  void discard() noexcept;

  std::string program_;  // argv[0], for messages
  pid_t pid_ = -1;
  bool reaper_watches_ = false;  // the group reaper ends the group if we end first
  PipeEnd pidfd_;
  PipeEnd stdin_;
  PipeEnd stdout_;
  PipeEnd stderr_;
  std::optional<ExitStatus> status_;
};

struct RunLimits {
  // Bytes kept per captured stream; the rest is read and counted, never kept.
  std::size_t max_output_bytes = std::size_t{1} << 20;
  // Bytes of each stream's end kept besides its head, out of what is past
  // max_output_bytes: what a program says last is often what matters.
  std::size_t tail_bytes = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // How long the program may run, counted from its start: once its hold
  // (`ProcessSpec::hold_until`) has let it go, so that a wait for the turn's
  // snapshot takes none of it. The run ends at this or `deadline`, whichever
  // comes first.
  std::optional<std::chrono::milliseconds> time_limit{};
  CancelToken cancel;
  // How long to keep reading after the command ended: a background child it
  // left behind may hold the pipes open for ever.
  std::chrono::milliseconds drain_grace{200};
  // Between SIGTERM and SIGKILL when the deadline or cancellation stops the command.
  std::chrono::milliseconds kill_grace{0};
};

struct CapturedStream {
  std::string bytes;
  std::uint64_t dropped = 0;  // bytes read beyond the cap
  // The last of the dropped bytes, at most RunLimits::tail_bytes of them;
  // `dropped - tail.size()` bytes are lost between `bytes` and `tail`.
  std::string tail;
};

struct RunOutput {
  ExitStatus status;
  CapturedStream out;  // empty unless stdout was a pipe
  CapturedStream err;  // empty unless stderr was a pipe
};

// Starts `spec` and returns once the command has ended and its pipes are
// drained, or the drain grace is over. `stdin_bytes`, when not empty, go to
// the child through a pipe that is then closed (a piped stdin with no bytes is
// closed at once). On its deadline, time limit or cancellation the whole group is killed and
// the result is a `timed_out` or `cancelled` error. Processes the command
// leaves running after it ends are not signalled.
std::expected<RunOutput, ProcessError> run(ProcessSpec spec, std::string_view stdin_bytes,
                                           const RunLimits& limits);

// Ignores SIGPIPE process-wide, so a write to a closed pipe or socket fails
// with EPIPE instead of ending vesk. Called first thing in main. Children
// still start with the default action.
void ignore_sigpipe();

}  // namespace vesk::support
