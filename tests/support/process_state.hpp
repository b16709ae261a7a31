// What /proc says of a process or a thread, for tests that wait for one to
// sleep, stop or end: its state letter (R, S, T, Z, ...) and its name. Read
// with plain calls, as a process may end while it is read.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vesk::test_support {

namespace process_state_detail {

inline std::string small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The letter after the name in a stat line; the name, in parentheses, may
// hold spaces and parentheses itself.
inline std::optional<char> state_in(const std::string& stat_line) {
  const auto close = stat_line.rfind(')');
  if (close == std::string::npos || close + 2 >= stat_line.size()) return std::nullopt;
  return stat_line[close + 2];
}

}  // namespace process_state_detail

// The state letter of process `pid`; none once it is gone and reaped.
inline std::optional<char> process_state(pid_t pid) {
  return process_state_detail::state_in(process_state_detail::small_file("/proc/" + std::to_string(pid) + "/stat"));
}

// The state letter of thread `tid` of this process.
inline std::optional<char> thread_state(pid_t tid) {
  return process_state_detail::state_in(
      process_state_detail::small_file("/proc/self/task/" + std::to_string(tid) + "/stat"));
}

// The name the kernel keeps for `pid` (its program's, cut to 15 bytes).
inline std::string process_name(pid_t pid) {
  std::string name = process_state_detail::small_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace vesk::test_support
