// Backend: where the Screen's bytes go and where its size comes from. The
// real one writes to the terminal's descriptor; the in-memory one keeps the
// bytes for tests to read (or feed to a terminal emulator).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "terminal/cell_buffer.hpp"
#include "terminal/terminal_error.hpp"

namespace vesk::terminal {

class Backend {
 public:
  virtual ~Backend() = default;
  // Writes every byte or fails.
  virtual std::expected<void, TerminalError> write(std::string_view bytes) = 0;
  // The terminal's size in cells.
  virtual std::expected<Size, TerminalError> size() = 0;
};

// Writes every byte to `fd`, repeating interrupted and partial writes and
// waiting when the descriptor is non-blocking and full. A write that takes no
// bytes is an error.
std::expected<void, TerminalError> write_all(int fd, std::string_view bytes);

// The window size of the terminal open on `fd`.
std::expected<Size, TerminalError> terminal_size(int fd);

// The terminal open on a descriptor the caller keeps open (standard output).
class FdBackend final : public Backend {
 public:
  explicit FdBackend(int fd) : fd_(fd) {}
  std::expected<void, TerminalError> write(std::string_view bytes) override { return write_all(fd_, bytes); }
  std::expected<Size, TerminalError> size() override { return terminal_size(fd_); }

 private:
  int fd_;
};

// Keeps what was written; its size is whatever the test sets. Not thread-safe.
class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(Size size) : size_(size) {}
  std::expected<void, TerminalError> write(std::string_view bytes) override;
  std::expected<Size, TerminalError> size() override { return size_; }

  void set_size(Size size) { size_ = size; }
  // The next write fails with this error (once).
  void fail_next_write(TerminalError error) { failure_ = std::move(error); }
  const std::string& written() const { return written_; }
  // Hands out what was written since the last call.
  std::string take_written() { return std::exchange(written_, {}); }

 private:
  Size size_;
  std::string written_;
  std::optional<TerminalError> failure_;
};

}  // namespace vesk::terminal
