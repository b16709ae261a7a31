// run(): one poll() loop over the child's pipes, its pidfd and the cancel
// wake-up, so stdin is fed while output is read and neither side can fill a
// pipe and stall the other.
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "support/process.hpp"
#include "support/process_wait.hpp"

namespace vesk::support {

namespace {

using Kind = ProcessError::Kind;
using std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;

void set_nonblocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

enum class ReadResult { more, done };

// Reads what is there now; `done` at end of file or on a read error.
ReadResult drain(int fd, CapturedStream& stream, const RunLimits& limits, std::string& buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::more;
    if (n <= 0) return ReadResult::done;
    const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t cap = limits.max_output_bytes;
    const std::size_t room = cap > stream.bytes.size() ? cap - stream.bytes.size() : 0;
    const std::size_t keep = std::min(room, got.size());
    stream.bytes.append(got.substr(0, keep));
    const std::string_view past = got.substr(keep);
    stream.dropped += past.size();
    if (limits.tail_bytes == 0 || past.empty()) continue;
    stream.tail.append(past.substr(past.size() - std::min(past.size(), limits.tail_bytes)));
    if (stream.tail.size() > limits.tail_bytes) stream.tail.erase(0, stream.tail.size() - limits.tail_bytes);
  }
}

// When the run must end, its time limit counted from `start`. A limit the
// clock cannot count to is none.
steady_clock::time_point run_deadline(const RunLimits& limits, steady_clock::time_point start) {
  if (!limits.time_limit) return limits.deadline;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::time_point::max() - start);
  if (*limits.time_limit >= room) return limits.deadline;
  return std::min(limits.deadline, start + *limits.time_limit);
}

}  // namespace

std::expected<RunOutput, ProcessError> run(ProcessSpec spec, std::string_view stdin_bytes,
                                           const RunLimits& limits) {
  if (!stdin_bytes.empty()) spec.stdin_mode = Stdio::pipe;
  if (limits.cancel.cancelled() && !spec.argv.empty()) {
    return std::unexpected(
        ProcessError{Kind::cancelled, fmt::format("`{}` was cancelled", spec.argv[0])});
  }
  auto spawned = ChildProcess::spawn(spec);
  spec.pass_fds.clear();
  if (!spawned) return std::unexpected(spawned.error());
  // Counted from here: the spawn returns once the hold has let the program go.
  const steady_clock::time_point deadline = run_deadline(limits, steady_clock::now());
  ChildProcess& child = *spawned;
  const std::string& program = spec.argv[0];
  if (stdin_bytes.empty()) child.close_stdin();
  set_nonblocking(child.stdin_fd());
  set_nonblocking(child.stdout_fd());
  set_nonblocking(child.stderr_fd());

  process_wait::CancelWake wake(limits.cancel);
  RunOutput result;
  std::string buffer(kReadChunk, '\0');
  steady_clock::time_point drain_deadline{};

  auto stop = [&](Kind kind, std::string message) -> std::expected<RunOutput, ProcessError> {
    // Best effort: the error being reported is the timeout or cancellation.
    (void)child.kill_group(limits.kill_grace);
    return std::unexpected(ProcessError{kind, std::move(message)});
  };

  for (;;) {
    const bool ended = child.exit_status().has_value();
    if (!ended && limits.cancel.cancelled()) {
      return stop(Kind::cancelled, fmt::format("`{}` was cancelled", program));
    }
    if (ended && (limits.cancel.cancelled() || (child.stdout_fd() < 0 && child.stderr_fd() < 0))) {
      break;
    }

    enum Slot { in, out, err, exit, cancel };
    std::array<pollfd, 5> fds{};
    std::array<int, 5> slot_of{};
    std::size_t count = 0;
    auto watch = [&](Slot slot, int fd, short events) {
      if (fd < 0) return;
      fds[count] = {fd, events, 0};
      slot_of[count++] = slot;
    };
    watch(in, child.stdin_fd(), POLLOUT);
    watch(out, child.stdout_fd(), POLLIN);
    watch(err, child.stderr_fd(), POLLIN);
    if (!ended) watch(exit, child.pidfd(), POLLIN);
    watch(cancel, wake.fd(), POLLIN);

    const int n = process_wait::poll_until(std::span(fds.data(), count), ended ? drain_deadline : deadline);
    if (n < 0) {
      return stop(Kind::io, fmt::format("could not watch `{}`: {}", program,
                                        process_wait::errno_text(errno)));
    }
    if (n == 0) {
      // Past the drain grace: whoever still holds the pipes is not the command.
      if (ended) break;
      return stop(Kind::timed_out, fmt::format("`{}` timed out", program));
    }

    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      switch (slot_of[i]) {
        case in: {
          const long w =
              process_wait::write_no_sigpipe(fds[i].fd, stdin_bytes.data(), stdin_bytes.size());
          if (w > 0) stdin_bytes.remove_prefix(static_cast<std::size_t>(w));
          // A child that stops reading early (EPIPE) is its business, not a failure.
          if (stdin_bytes.empty() || (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            child.close_stdin();
          }
          break;
        }
        case out:
          if (drain(fds[i].fd, result.out, limits, buffer) == ReadResult::done) {
            child.take_stdout().reset();
          }
          break;
        case err:
          if (drain(fds[i].fd, result.err, limits, buffer) == ReadResult::done) {
            child.take_stderr().reset();
          }
          break;
        case exit: {
          auto status = child.wait(steady_clock::now());
          if (!status && status.error().kind != Kind::timed_out) {
            return stop(status.error().kind, status.error().message);
          }
          if (status) {
            drain_deadline = steady_clock::now() + limits.drain_grace;
            child.close_stdin();
          }
          break;
        }
        case cancel:
          break;  // seen at the top of the loop
      }
    }
  }

  result.status = *child.exit_status();
  return result;
}

}  // namespace vesk::support
