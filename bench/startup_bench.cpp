// Start-up time of `vesk --version`: the whole process, spawn to exit, taken
// many times and printed as median, 90th percentile and mean, beside the
// same figures for /bin/true (what spawning alone costs on this machine).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds from spawn to reaped exit; -1 when the run failed.
double run_once(const char* program, const char* arg) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

void report(const char* label, const char* program, const char* arg, int runs) {
  run_once(program, arg);  // warm the page cache
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double t = run_once(program, arg);
    if (t < 0) {
      std::printf("%-22s failed\n", label);
      return;
    }
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
  std::printf("%-22s median %8.0f us   p90 %8.0f us   mean %8.0f us   (%d runs)\n", label,
              times[times.size() / 2], times[times.size() * 9 / 10], mean, runs);
}

}  // namespace

int main() {
  constexpr int kRuns = 200;
  report("vesk --version", VESK_BINARY, "--version", kRuns);
  report("/bin/true (baseline)", "/bin/true", "--version", kRuns);
  return 0;
}
