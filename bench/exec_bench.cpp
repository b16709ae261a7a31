// Start-up cost of the two roads a script takes most: `vesk --version`
// (spawn to exit) and `vesk exec` from spawn until the first byte of its model
// request reaches a scripted vendor server on loopback (configuration,
// composition, session set-up and the request itself). Each is run several
// times and printed as median, minimum and maximum.
#include <fcntl.h>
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

#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

// The environment this process was started with; spawn copies it into each child's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Spawns vesk with `args` and `env` added to ours; output goes to /dev/null.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The child's argv[0] is the binary's own path, the same path posix_spawn runs.
  std::vector<std::string> argv_text = {VESK_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  // Inherited VESK_ variables are dropped, so a child sees only the VESK_ settings passed in `env`
  // (for example VESK_HOME from exec_times) and none left over in the caller's shell.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!entry.starts_with("VESK_")) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  // The pointers point into argv_text and env_text, which are not changed after this point and
  // live until posix_spawn has returned.
  for (auto& a : argv_text) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  // posix_spawn needs both arrays to end in a null pointer.
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With stdin on /dev/null, a child that reads input gets end of file at once instead of waiting
  // on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, VESK_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The pid is only meaningful when posix_spawn returned 0; -1 tells callers the spawn failed.
  return rc == 0 ? pid : -1;
}

bool reaped_ok(pid_t pid) {
  int status = 0;
  // Loops until waitpid reaps the child, retrying whenever it returns an error such as an
  // interrupted call.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A nonzero exit status or death by a signal counts as a failed run.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* label, std::vector<double> times) {
  if (times.empty()) {
    std::printf("%-34s failed\n", label);
    return;
  }
  // After sorting, index size/2 is the middle value; with 15 runs that is index 7.
  std::sort(times.begin(), times.end());
  std::printf("%-34s median %8.2f ms   min %8.2f ms   max %8.2f ms   (%zu runs)\n", label, times[times.size() / 2],
              times.front(), times.back(), times.size());
}

std::vector<double> version_times(int runs) {
  std::vector<double> times;
  // The loop runs runs+1 times: with 15 runs there are 16 spawns and 15 recorded times, because
  // the first is discarded.
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    const pid_t pid = spawn({"--version"}, {});
    // Any failed spawn or exit returns an empty list, which report prints as "failed".
    if (pid < 0 || !reaped_ok(pid)) return {};
    if (i > 0) times.push_back(ms(Clock::now() - start));  // the first run warms the page cache
  }
  return times;
}

std::vector<double> exec_times(int runs) {
  namespace ts = vesk::test_support;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-exec-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl's own buffer, so tmpl then holds the directory that was
  // created.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path home = dir / "home";
  const std::filesystem::path project = dir / "project";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(project);

  ts::ScriptedServer server;
  // The home's config sends requests to the scripted server's loopback URL under /v1, using the
  // chat-completions wire format.
  std::ofstream(home / "config.toml") << "provider = \"bench\"\nmodel = \"bench-model\"\n"
                                      << "sandbox_mode = \"danger_full_access\"\n\n[providers.bench]\n"
                                      << "base_url = \"" << server.base_url() << "/v1\"\n"
                                      << "wire = \"chat_completions\"\n";
  ts::ModelReply reply;
  reply.parts = {ts::text({"ok"})};
  reply.usage = ts::WireTokens{.input = 1, .output = 1};

  std::vector<double> times;
  const std::vector<std::string> env = {"VESK_HOME=" + home.string(), "HOME=" + (dir / "user").string(),
                                        "VESK_CREDENTIAL_STORE=file"};
  for (int i = 0; i <= runs; ++i) {
    // Each run's reply is queued before the spawn, so it is already there when the request
    // arrives.
    server.enqueue(ts::chat_completions_stream(reply));
    const auto start = Clock::now();
    const pid_t pid = spawn({"-C", project.string(), "exec", "hi"}, env);
    if (pid < 0) break;
    // Run i (counting from 0) is the server's (i+1)-th request; for example, run 3 waits until 4
    // requests have arrived, for up to 60 s.
    const bool arrived = server.wait_for_requests(static_cast<std::size_t>(i) + 1, 60s);
    // The child is reaped even when its request never arrived.
    const bool ok = reaped_ok(pid);
    if (!arrived || !ok) {
      times.clear();
      break;
    }
    // The time runs from just before the spawn to the instant the latest request's first byte was
    // received.
    if (i > 0) times.push_back(ms(server.requests().back().first_byte_at - start));
  }
  server.stop();
  std::filesystem::remove_all(dir);
  return times;
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  report("vesk --version (spawn to exit)", version_times(kRuns));
  report("vesk exec (spawn to first byte)", exec_times(kRuns));
  return 0;
}
