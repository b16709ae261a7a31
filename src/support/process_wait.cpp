#include "support/process_wait.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace vesk::support::process_wait {

CancelWake::CancelWake(const CancelToken& cancel) {
  if (!cancel.can_be_cancelled()) return;
  fd_ = PipeEnd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd_) return;
  callback_ = cancel.on_cancel([fd = fd_.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
}

int poll_until(std::span<pollfd> fds, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    int timeout_ms = -1;
    if (deadline != steady_clock::time_point::max()) {
      const auto now = steady_clock::now();
      // Compared before subtracting: time_point::min() - now overflows.
      if (deadline <= now) {
        timeout_ms = 0;
      } else {
        const auto left = deadline - now;
        // Round up: waking just before the deadline would spin until it passes.
        const auto ms = ceil<milliseconds>(left).count();
        timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
      }
    }
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // A long deadline is cut into INT_MAX pieces: go round again until it is reached.
    if (n == 0 && deadline != steady_clock::time_point::max() && steady_clock::now() < deadline) {
      continue;
    }
    return n;
  }
}

long write_no_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_only;
  sigset_t old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = 0;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // Consume the SIGPIPE our write raised before unblocking, or it would
    // be delivered the moment the old mask returns.
    const timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

std::string errno_text(int error) {
  const char* text = ::strerrordesc_np(error);
  std::string out = text ? text : "unknown error " + std::to_string(error);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace vesk::support::process_wait
