// A benchmark's look at a child's memory as it ends: the program runs traced
// and stops on its way out, when its peak resident size (VmHWM) and its
// mappings can still be read from /proc. The rusage of a spawned child cannot
// stand in for that: its high-water mark counts the spawning process's memory
// from before the exec, so it measures the bench rather than the program.
//   const bool ran = vesk::bench::run_to_exit(launch, [&](pid_t pid) { peak = peak_kib(pid); });
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/quiet_launch.hpp"

namespace vesk::bench {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value in KiB of one "Name:  N kB" line of /proc/<pid>/status, 0 when absent.
inline double status_kib(pid_t pid, std::string_view field) {
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Runs the program with its standard streams on /dev/null, calls
// `at_exit(pid)` while it is stopped on its way out, and passes every other
// signal on. False when it could not be started or did not exit with status 0.
template <typename AtExit>
bool run_to_exit(const Launch& launch, AtExit&& at_exit) {
  std::vector<std::string> args = launch.argv;
  std::vector<std::string> env = launch.environment();
  auto argv = pointers(args);
  auto envp = pointers(env);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null_fd, fd);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  bool options_set = false;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) continue;
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 0;
    if (WIFSIGNALED(status)) return false;
    int pass_on = 0;
    if (WSTOPSIG(status) == SIGTRAP && !options_set) {
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
      options_set = true;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      at_exit(pid);
    } else {
      pass_on = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, pass_on);
  }
}

}  // namespace vesk::bench
