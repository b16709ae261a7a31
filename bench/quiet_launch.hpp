// A benchmark's child process: the program with its arguments, our
// environment without the caller's VESK_* variables (so the machine's own
// settings cannot leak in) plus the run's own, and its three standard streams
// on /dev/null; and waiting for it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace vesk::bench {

struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value", added to ours

  // A variable the run sets replaces ours: with two, which one a program
  // reads is its own choice.
  std::vector<std::string> environment() const {
    const auto sets = [&](const std::string& entry) {
      const std::size_t equals = entry.find('=');
      if (equals == std::string::npos) return false;
      const std::string name = entry.substr(0, equals + 1);
      return std::ranges::any_of(env, [&](const std::string& own) { return own.starts_with(name); });
    };
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (!entry.starts_with("VESK_") && !sets(entry)) out.push_back(entry);
    }
    out.insert(out.end(), env.begin(), env.end());
    return out;
  }
};

// The strings as the null-ended array exec takes; valid while they live.
inline std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The child's id, or -1 when it could not be started.
inline pid_t spawn_quietly(const Launch& launch) {
  std::vector<std::string> args = launch.argv;
  std::vector<std::string> env = launch.environment();
  auto argv = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child; true when it exited with status 0. With `cpu`, its
// processor time (user and system, in ms) goes there: a loaded machine
// disturbs it less than the wall clock.
inline bool reaped_ok(pid_t pid, double* cpu = nullptr) {
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
  }
  const auto to_ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  if (cpu != nullptr) *cpu = to_ms(usage.ru_utime) + to_ms(usage.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vesk::bench
