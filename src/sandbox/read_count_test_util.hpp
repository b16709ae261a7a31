// For the tests of what recording protected content costs: a count of the
// reads of one file (by any process, through inotify), and a large file that
// takes no room.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::sandbox::testing {

class ReadCount {
 public:
  explicit ReadCount(const std::filesystem::path& file) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ::inotify_add_watch(fd_, file.c_str(), IN_ACCESS);
  }
  ReadCount(const ReadCount&) = delete;
  ReadCount& operator=(const ReadCount&) = delete;
  ~ReadCount() { ::close(fd_); }

  // The reads seen since the count began.
  std::size_t reads() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(sizeof(inotify_event) + event_at(buffer + at)->len)) {
        ++reads_;
      }
    }
    return reads_;
  }

 private:
  static const inotify_event* event_at(const char* p) { return reinterpret_cast<const inotify_event*>(p); }

  int fd_;
  std::size_t reads_ = 0;
};

// `size` bytes of nothing, then `tail`.
inline void make_sparse(const std::filesystem::path& p, std::uintmax_t size, const std::string& tail = "") {
  std::ofstream(p, std::ios::binary).close();
  std::filesystem::resize_file(p, size);
  std::ofstream(p, std::ios::binary | std::ios::app) << tail;
}

}  // namespace vesk::sandbox::testing
