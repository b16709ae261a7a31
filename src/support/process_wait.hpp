// Helpers shared by the process layer's waiting loops: poll() against a steady
// deadline, a descriptor that turns readable when a CancelToken fires, and the
// lower-case text of an errno value. For the process layer and the loops that
// write to a child's pipes (the MCP stdio connection).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "support/cancel_token.hpp"
#include "support/process_pipe.hpp"

namespace vesk::support::process_wait {

// An eventfd written when `cancel` fires; fd() is -1 for a token that cannot
// be cancelled (or when no descriptor was available, after which the loops
// still see cancellation at their next wake-up).
class CancelWake {
 public:
  explicit CancelWake(const CancelToken& cancel);
  int fd() const { return fd_.get(); }

 private:
  PipeEnd fd_;
  // After fd_: unregistered (and waited for) before the descriptor closes.
  CancelCallback callback_;
};

// poll() until something is ready or `deadline` passes (time_point::max():
// no deadline), retrying on EINTR. Returns what poll() returns: 0 on timeout,
// -1 with errno on failure.
int poll_until(std::span<pollfd> fds, std::chrono::steady_clock::time_point deadline);

// write(), retrying on EINTR, with SIGPIPE held back for this thread: a child
// that closed its end gives EPIPE even when main never ignored SIGPIPE.
long write_no_sigpipe(int fd, const void* data, std::size_t size);

// strerror text with a lower-case first letter: "no such file or directory".
std::string errno_text(int error);

}  // namespace vesk::support::process_wait
