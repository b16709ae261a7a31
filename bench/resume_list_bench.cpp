// Times `vesk resume --list --all` over 5,000 stored sessions, the way a
// person runs it: the built binary, its output to /dev/null. The first run
// writes every meta.json; the runs after it read them.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/session_list.hpp"
#include "core/store.hpp"
#include "stored_sessions.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kSessions = 5000;
constexpr int kRuns = 5;

// Seconds for one run of the listing, or a negative number when it failed.
double list_once(const fs::path& home, const fs::path& project) {
  // Copies the caller's environment but drops every VESK_ variable, so shell settings cannot
  // change which store or behaviour the listing sees; VESK_HOME is then appended as the only one
  // of its kind.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("VESK_")) env.emplace_back(entry);
  }
  env.push_back("VESK_HOME=" + home.string());
  // envp holds raw pointers into the strings of env, so env must stay alive and unchanged until
  // posix_spawn has returned.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  // The trailing null ends the array, as posix_spawn expects of an environment.
  envp.push_back(nullptr);
  std::string binary = VESK_BINARY, resume = "resume", list = "--list", all = "--all", cwd = "--cwd",
              where = project.string();
  // The --cwd option and its path come before the resume subcommand on the command line.
  char* argv[] = {binary.data(), cwd.data(), where.data(), resume.data(), list.data(), all.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdin and stdout both go to /dev/null, so printing the list costs no terminal time; stderr is
  // inherited from this process.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so each timing covers process creation, the listing and the
  // wait for exit.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns -1 without waiting on any child.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A run counts only if the child exited normally with status 0; death by a signal or a nonzero
  // exit gives -1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "vesk-resume-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in pattern in place, which is why pattern is a mutable string.
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path home_dir = root / "home";
  const fs::path project = root / "project";
  fs::create_directories(home_dir);
  fs::create_directories(project);
  // A minimal configuration naming provider x and model m, with a loopback base_url.
  std::ofstream(home_dir / "config.toml") << "provider = \"x\"\nmodel = \"m\"\n\n[providers.x]\n"
                                          << "base_url = \"http://127.0.0.1:9/v1\"\nwire = \"chat_completions\"\n";
  const auto home = *vesk::paths::AbsPath::from_bytes(home_dir.string());

  vesk::bench::write_stored_sessions(home, kSessions, false);

  // The first run is kept out of the median because it is the one that writes the metadata.
  const double first = list_once(home_dir, project);
  fmt::print("vesk resume --list --all, {} sessions, first run (writes meta.json): {:.3f} s\n", kSessions, first);
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) runs.push_back(list_once(home_dir, project));
  // Sorting puts the median at index kRuns / 2, which is 2 for five runs; a failed run's -1 sorts
  // to the front, which is what the exit status checks.
  std::sort(runs.begin(), runs.end());
  fmt::print("vesk resume --list --all, {} sessions, median of {}: {:.3f} s (budget 0.200 s)\n", kSessions, kRuns,
             runs[kRuns / 2]);

  // The share of the store: the listing alone, in this process.
  const auto listed_at = std::chrono::steady_clock::now();
  // Casting -1 to size_t gives the largest value, so the listing has no limit.
  const auto listed = vesk::core::list_recent(home, static_cast<std::size_t>(-1));
  // A failed listing prints 0 sessions rather than stopping.
  fmt::print("of which the store's listing of {} sessions: {:.3f} s\n", listed ? listed->size() : 0,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - listed_at).count());

  std::error_code ec;
  fs::remove_all(root, ec);
  // Exits 1 if the first run or any timed run failed.
  return first < 0 || runs.front() < 0 ? 1 : 0;
}
