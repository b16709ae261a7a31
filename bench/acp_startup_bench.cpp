// What the editor server costs to reach: spawn of `vesk agent stdio` to the
// answer of `initialize`, and `session/new` (a declared chat-completions
// provider on the scripted vendor server on loopback, a temporary home) from
// request to answer. Medians and the slowest of many runs after one warm-up.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "tests/support/scripted_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The loop runs kRuns + 1 times, because run 0 is a warm-up and is not recorded.
constexpr int kRuns = 20;

// Reads from `fd` until a whole line holding `needle` has arrived.
bool read_until(int fd, const std::string& needle, std::string& seen) {
  char buffer[65536];
  // Keeps reading until the needle has been seen and a newline follows its first occurrence, so
  // the whole line has arrived. `seen` carries over between calls, so the initialize reply is
  // still in it when "id":2 is searched.
  while (seen.find(needle) == std::string::npos || seen.find('\n', seen.find(needle)) == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Returns false on EOF or a read error, and main then exits with status 1.
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `times` is sorted as a copy. With 20 runs the median is element 10, the upper of the two middle
// values.
void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%s: median %.1f ms, slowest %.1f ms (%zu runs)\n", what, times[times.size() / 2], times.back(),
              times.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : VESK_BINARY;
  vesk::test_support::ScriptedServer server;
  // mkdtemp fills in the XXXXXX of `tmpl` in place and returns that buffer.
  char tmpl[] = "/tmp/vesk-acp-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "project" / ".git");
  // The user config points provider x at the scripted server's /v1 with the chat_completions wire.
  std::ofstream(dir / "home" / "config.toml") << "provider = \"x\"\nmodel = \"m\"\n\n[providers.x]\nbase_url = \""
                                              << server.base_url() << "/v1\"\nwire = \"chat_completions\"\n";

  std::vector<double> to_initialize;
  std::vector<double> to_session;
  for (int run = 0; run <= kRuns; ++run) {
    vesk::support::ProcessSpec spec;
    spec.argv = {binary, "agent", "stdio"};
    spec.cwd = dir / "project";
    spec.env_set = {{"VESK_HOME", (dir / "home").string()}, {"VESK_CREDENTIAL_STORE", "file"}, {"VESK_LOG", "off"}};
    spec.stdin_mode = vesk::support::Stdio::pipe;
    spec.stderr_mode = vesk::support::Stdio::null;
    // Taken before the spawn, so process start-up counts toward the initialize figure.
    const auto spawned_at = Clock::now();
    auto child = vesk::support::ChildProcess::spawn(spec);
    if (!child) return 1;
    std::string seen;
    (void)child->write_stdin("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":1}}\n");
    if (!read_until(child->stdout_fd(), "\"id\":1", seen)) return 1;
    // The session/new figure runs from the initialize answer to its own answer, so it excludes
    // start-up.
    const auto initialized_at = Clock::now();
    (void)child->write_stdin("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/new\",\"params\":{\"cwd\":\"" +
                             (dir / "project").string() + "\",\"mcpServers\":[]}}\n");
    if (!read_until(child->stdout_fd(), "\"id\":2", seen)) return 1;
    const auto opened_at = Clock::now();
    // Closing stdin ends the server's input, and each child is reaped before the next run starts.
    child->close_stdin();
    (void)child->wait();
    if (run == 0) continue;  // warm-up
    to_initialize.push_back(ms(initialized_at - spawned_at));
    to_session.push_back(ms(opened_at - initialized_at));
  }
  report("vesk agent stdio, spawn to the initialize answer", to_initialize);
  report("session/new with a loopback provider", to_session);
  std::filesystem::remove_all(dir);
  return 0;
}
