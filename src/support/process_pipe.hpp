// PipeEnd: sole owner of one file descriptor, closed on destruction. The
// process layer hands child pipes out as PipeEnds, so a reader thread can own
// a child's output stream outright.
#pragma once

#include <unistd.h>

#include <utility>

namespace vesk::support {

class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) noexcept : fd_(fd) {}
  PipeEnd(PipeEnd&& other) noexcept : fd_(other.release()) {}
  PipeEnd& operator=(PipeEnd other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  PipeEnd(const PipeEnd&) = delete;
  ~PipeEnd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace vesk::support
