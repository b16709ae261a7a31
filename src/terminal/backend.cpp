/*
 * Writes bytes to a terminal descriptor until all are taken and reads its window size, turning
 * system failures into TerminalError. MemoryBackend's write fails once with an error a test armed
 * and otherwise appends to the kept text.
 */
#include "terminal/backend.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vesk::terminal {

std::expected<void, TerminalError> write_all(int fd, std::string_view bytes) {
  // A partial write trims what was written and loops, so a frame is never cut short.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Someone else may have made the shared descriptor non-blocking; wait
      // for room rather than drop part of a frame.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return std::unexpected(TerminalError::from_errno("could not write to the terminal", errno));
    }
    // Without this, a write that keeps taking zero bytes would loop forever.
    if (n == 0) return std::unexpected(TerminalError{TerminalError::Kind::io, "the terminal took no bytes"});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<Size, TerminalError> terminal_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    return std::unexpected(TerminalError::from_errno("could not read the terminal size", errno));
  }
  // Size lists columns before rows, so ws_col goes first.
  return Size{ws.ws_col, ws.ws_row};
}

std::expected<void, TerminalError> MemoryBackend::write(std::string_view bytes) {
  // The armed error is consumed by this call, and the bytes of the failing write are not kept.
  if (failure_) return std::unexpected(*std::exchange(failure_, std::nullopt));
  written_.append(bytes);
  return {};
}

}  // namespace vesk::terminal
