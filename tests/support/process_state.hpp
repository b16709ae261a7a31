// What /proc says of a process or a thread, for tests that wait for one to
// sleep, stop or end, or look for what still runs: its state letter (R, S,
// T, Z, ...), parent, process group, session, start and name, and the processes there are.
// Read with plain calls, as a process may end while it is read. The name in
// a stat line may hold blanks and parentheses: the fields are read after its
// last ')', never by splitting the line at blanks.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vesk::test_support {

// The fields of a stat line after the name.
struct ProcessStat {
  char state = 0;  // R, S, T, Z, ...
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long started = 0;  // clock ticks after boot
};

namespace process_state_detail {

inline std::string small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

inline std::optional<ProcessStat> stat_in(const std::string& stat_line) {
  const auto close = stat_line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcessStat out;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  constexpr const char* kFields = " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu";
  if (std::sscanf(stat_line.c_str() + close + 1, kFields, &out.state, &out.parent, &out.group, &out.session,
                  &out.started) != 5) {
    return std::nullopt;
  }
  return out;
}

}  // namespace process_state_detail

// What the stat line of process `pid` says; none once it is gone and reaped.
inline std::optional<ProcessStat> process_stat(pid_t pid) {
  return process_state_detail::stat_in(process_state_detail::small_file("/proc/" + std::to_string(pid) + "/stat"));
}

// The state letter of process `pid`; none once it is gone and reaped.
inline std::optional<char> process_state(pid_t pid) {
  const auto stat = process_stat(pid);
  return stat ? std::optional<char>(stat->state) : std::nullopt;
}

// Whether `pid` has ended: gone, or a zombie its parent has not reaped yet
// (on a machine whose first process does not reap, a killed orphan stays
// one).
inline bool process_ended(pid_t pid) {
  const auto state = process_state(pid);
  return !state || *state == 'Z';
}

// The state letter of thread `tid` of this process.
inline std::optional<char> thread_state(pid_t tid) {
  const auto stat = process_state_detail::stat_in(
      process_state_detail::small_file("/proc/self/task/" + std::to_string(tid) + "/stat"));
  return stat ? std::optional<char>(stat->state) : std::nullopt;
}

// The name the kernel keeps for `pid` (its program's, cut to 15 bytes).
inline std::string process_name(pid_t pid) {
  std::string name = process_state_detail::small_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The ids of the processes there are now.
inline std::vector<pid_t> process_ids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Whether a process of group `group` has not ended. A signal to the group
// cannot tell: its leader, ended but not reaped, keeps the group's id in use.
inline bool group_has_live_member(pid_t group) {
  for (const pid_t pid : process_ids()) {
    const auto stat = process_stat(pid);
    if (stat && stat->group == group && stat->state != 'Z') return true;
  }
  return false;
}

}  // namespace vesk::test_support
