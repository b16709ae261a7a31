// What `session/load` costs an editor: a stored session with a 100 MB
// transcript, opened by `vesk agent stdio`. Prints the time from the request
// to its answer (the replayed history comes before the answer), how many
// updates were replayed, and the server's peak resident memory against the
// transcript's size.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/session_turns.hpp"
#include "core/rollout.hpp"
#include "core/store.hpp"
#include "support/process.hpp"
#include "tests/support/scripted_server.hpp"

namespace fs = std::filesystem;
namespace ev = vesk::protocol::events;
using vesk::protocol::Message;
using vesk::protocol::Role;

namespace {

using Clock = std::chrono::steady_clock;
// 100ull << 20 is 104,857,600 bytes. The writer stops at the first flush that reaches this, so the
// file ends up just over it by less than one flushed chunk.
constexpr std::uint64_t kTranscriptBytes = 100ull << 20;

// Writes a transcript of about kTranscriptBytes for a new session of `cwd`.
std::expected<std::pair<vesk::protocol::SessionId, fs::path>, std::string> write_transcript(
    const vesk::paths::AbsPath& home, const vesk::paths::AbsPath& cwd) {
  // A fresh id each run, so create_session_dir makes a directory no earlier run has used.
  const auto id = vesk::protocol::SessionId::new_v7();
  auto dir = vesk::core::create_session_dir(home, cwd, id);
  if (!dir) return std::unexpected(dir.error().message());
  const fs::path log = fs::path(dir->str()) / vesk::core::kRolloutFileName;
  // O_TRUNC empties any earlier file at this path, and 0600 leaves the file readable by its owner
  // only.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + log.string());
  // The transcript opens with a session start event for `cwd`, written with its own timestamp
  // before any turn.
  std::string chunk = vesk::protocol::write_line(
      {"2026-12-12T07:43:11.123+00:00", ev::SessionStart{cwd.str(), "x", "m", std::nullopt}});
  std::uint64_t written = 0;
  // Each pass appends the events of turn `n` as lines to `chunk`. Only the bytes actually flushed
  // count toward `written`, so the loop can only end right after a flush.
  for (int n = 0; written < kTranscriptBytes; ++n) {
    for (auto& e : vesk::bench::turn_events(n, 4000, false)) {
      chunk += vesk::protocol::write_line({"2026-12-12T07:43:11.123456+00:00", std::move(e)});
    }
    // Flushing past 1 MiB keeps memory at about one chunk, not the whole 100 MB transcript.
    if (chunk.size() > (1u << 20)) {
      written += static_cast<std::uint64_t>(::write(fd, chunk.data(), chunk.size()));
      chunk.clear();
    }
  }
  // Writes whatever is left in `chunk`; a negative return is the only failure reported.
  const bool ok = ::write(fd, chunk.data(), chunk.size()) >= 0;
  ::close(fd);
  if (!ok) return std::unexpected("cannot write " + log.string());
  return std::pair{id, log};
}

// The peak resident size of a live process, in bytes.
std::uint64_t peak_rss(pid_t pid) {
  // VmHWM in /proc/<pid>/status is the peak resident set size in kB. This works on Linux only.
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    // For "VmHWM:   123456 kB", stoull skips the spaces and stops at " kB", giving 123456 * 1024
    // bytes.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  // Returns 0 when no such line is read, for example if the process has already gone.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The binary under test comes from the first argument, or otherwise from the compile-time
  // VESK_BINARY.
  const std::string binary = argc > 1 ? argv[1] : VESK_BINARY;
  vesk::test_support::ScriptedServer server;
  const auto [dir, home, cwd] = vesk::bench::bench_project("vesk-acp-load-bench", server.base_url());
  auto stored = write_transcript(home, cwd);
  if (!stored) {
    std::fprintf(stderr, "%s\n", stored.error().c_str());
    return 1;
  }
  const auto [id, log] = *stored;
  // Dividing by 1e6 rather than 2^20 means a file of about 104,900,000 bytes prints as roughly
  // 104.9 MB.
  const double file_mb = static_cast<double>(fs::file_size(log)) / 1e6;

  vesk::support::ProcessSpec spec;
  spec.argv = {binary, "agent", "stdio"};
  spec.cwd = dir / "project";
  spec.env_set = {{"VESK_HOME", (dir / "home").string()}, {"VESK_CREDENTIAL_STORE", "file"}, {"VESK_LOG", "off"}};
  spec.stdin_mode = vesk::support::Stdio::pipe;
  // The server's stderr is discarded, so nothing has to drain it.
  spec.stderr_mode = vesk::support::Stdio::null;
  auto child = vesk::support::ChildProcess::spawn(spec);
  if (!child) return 1;
  (void)child->write_stdin("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":1}}\n");

  // Reads whole lines until the answer with `id` arrives; counts the updates on the way.
  std::string pending;
  // `pending` lives outside the lambda, so bytes read past one answer are kept for the next call.
  // The lambda returns the answer line, or an empty string on EOF or a read error.
  auto await_answer = [&](int answer_id, std::size_t& updates) {
    const std::string marker = fmt::format("\"id\":{}", answer_id);
    char buffer[1 << 16];
    for (;;) {
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.find("\"session/update\"") != std::string::npos) ++updates;
        // Requests and notifications carry "method" and a response does not, so this picks the
        // answer and skips a notification that happens to hold the same id text.
        if (line.find(marker) != std::string::npos && line.find("\"method\"") == std::string::npos) return line;
      }
      const ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) return std::string();
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  };
  std::size_t updates = 0;
  // The baseline peak is taken after initialize, so it excludes whatever the load costs.
  if (await_answer(1, updates).empty()) return 1;
  const std::uint64_t before = peak_rss(child->pid());

  // The clock starts before the request is written, so the time includes every replayed update
  // that arrives ahead of the answer.
  const auto asked = Clock::now();
  (void)child->write_stdin(fmt::format(
      "{{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/load\",\"params\":{{\"sessionId\":\"{}\",\"cwd\":\"{}\","
      "\"mcpServers\":[]}}}}\n",
      id.to_string(), (dir / "project").string()));
  const std::string answer = await_answer(2, updates);
  const double took = std::chrono::duration<double>(Clock::now() - asked).count();
  // This is read while the child is still alive, before stdin is closed and the child is reaped.
  const std::uint64_t peak = peak_rss(child->pid());
  child->close_stdin();
  (void)child->wait();

  if (answer.empty() || answer.find("\"error\"") != std::string::npos) {
    std::fprintf(stderr, "session/load failed: %s\n", answer.c_str());
    return 1;
  }
  fmt::print("session/load of a {:.1f} MB transcript: answered in {:.2f} s after {} updates\n", file_mb, took, updates);
  fmt::print("peak resident memory: {:.1f} MB before, {:.1f} MB after ({:.2f}x the transcript)\n",
             static_cast<double>(before) / 1e6, static_cast<double>(peak) / 1e6,
             static_cast<double>(peak) / 1e6 / file_mb);
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
