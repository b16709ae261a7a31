// What a two-step tool turn of `vesk exec` costs: against the scripted vendor
// server on loopback (a declared chat-completions provider, a temporary
// home), the model calls `bash` with `ls`, then answers in text. The project
// is a small tree of plain files; every run is a new session of it, so each
// one opens the project's snapshot store and snapshots the tree before the
// command runs. Once with `--sandbox danger_full_access` and once with
// `--sandbox workspace_write` (the command then runs under bwrap).
// Medians of 30 runs after one warm-up run:
//   - turn: spawn to exit;
//   - first request: spawn to the first byte of the first model request;
//   - tool step: end of the first reply to the first byte of the second
//     request (the snapshot, the command, the second request's making);
//   - tail: end of the last reply to exit;
//   - after request: first byte of the last request to exit, which takes in
//     whatever of the turn's snapshot is still unfinished when the model has
//     answered (the slowest run beside it).
// The binary is the one this tree builds, or the path given as the only
// argument; given two, they run in turn (A B A B ...) and both are shown.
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
#include <optional>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "bench/quiet_launch.hpp"
#include "bench/scripted_turns.hpp"

namespace {

namespace ts = vesk::test_support;
using vesk::bench::median;
using vesk::bench::ms;
using vesk::bench::reaped_ok;
using vesk::bench::verdict;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 30;

pid_t spawn(std::vector<std::string> args, std::vector<std::string> extra_env) {
  return vesk::bench::spawn_quietly({std::move(args), std::move(extra_env)});
}

struct Timing {
  std::vector<double> turn;
  std::vector<double> first_request;
  std::vector<double> tool_step;
  std::vector<double> tail;
  std::vector<double> after_request;
};

// One run; false when vesk failed or did not make both requests.
bool time_run(ts::ScriptedServer& server, const std::vector<std::string>& args, const std::vector<std::string>& env,
              Timing* timing) {
  const std::size_t seen = server.request_count();
  server.enqueue(ts::chat_completions_stream(vesk::bench::bash_call_reply(R"({"command":"ls"})")));
  server.enqueue(ts::chat_completions_stream(vesk::bench::text_reply("listed")));
  const auto start = Clock::now();
  const pid_t pid = spawn(args, env);
  if (pid < 0 || !reaped_ok(pid)) return false;
  const auto end = Clock::now();
  const auto requests = server.requests();
  if (requests.size() != seen + 2) return false;
  const auto& first = requests[seen];
  const auto& last = requests[seen + 1];
  if (!first.answered_at || !last.answered_at) return false;
  if (timing == nullptr) return true;
  timing->turn.push_back(ms(end - start));
  timing->first_request.push_back(ms(first.first_byte_at - start));
  timing->tool_step.push_back(ms(last.first_byte_at - *first.answered_at));
  timing->tail.push_back(ms(end - *last.answered_at));
  timing->after_request.push_back(ms(end - last.first_byte_at));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Two binaries are run in turn, run for run, so that a machine whose load
  // drifts treats both alike.
  std::vector<std::string> binaries;
  for (int i = 1; i < argc; ++i) binaries.emplace_back(argv[i]);
  if (binaries.empty()) binaries.emplace_back(VESK_BINARY);
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-tool-turn-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path project = dir / "project";
  // A small project: a few directories of short source files.
  for (int d = 0; d < 4; ++d) {
    const std::filesystem::path sub = project / ("dir" + std::to_string(d));
    std::filesystem::create_directories(sub);
    for (int f = 0; f < 8; ++f) {
      std::ofstream(sub / ("file" + std::to_string(f) + ".txt")) << "line " << d << ' ' << f << '\n';
    }
  }
  std::ofstream(project / "README") << "a project\n";

  ts::ScriptedServer server;
  const std::vector<std::string> env = vesk::bench::home_for(dir, server);

  struct Row {
    std::string label;
    std::string mode;
    double target_ms;
    std::vector<std::string> args;
    std::optional<Timing> timing = Timing{};
  };
  std::vector<std::vector<Row>> by_mode;
  for (const auto& [mode, target] : {std::pair{"danger_full_access", 30.0}, std::pair{"workspace_write", 40.0}}) {
    std::vector<Row> rows;
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      std::string label = binaries.size() > 1 ? std::string(b == 0 ? "A " : "B ") + mode : std::string(mode);
      rows.push_back(Row{std::move(label), mode, target,
                         {binaries[b], "--sandbox", mode, "-C", project.string(), "exec", "--approval", "never",
                          "list the files"}});
    }
    by_mode.push_back(std::move(rows));
  }
  for (auto& rows : by_mode) {
    // The first run of each warms the page cache (and makes the store).
    for (int i = 0; i <= kRuns; ++i) {
      for (auto& row : rows) {
        if (!row.timing) continue;
        if (!time_run(server, row.args, env, i == 0 ? nullptr : &*row.timing)) row.timing.reset();
      }
    }
  }
  server.stop();
  std::filesystem::remove_all(dir);

  for (std::size_t b = 0; b < binaries.size() && binaries.size() > 1; ++b) {
    std::printf("%s: %s\n", b == 0 ? "A" : "B", binaries[b].c_str());
  }
  std::printf("two-step tool turn (bash `ls`, then text), median of %d runs\n", kRuns);
  std::printf("  %-22s %10s %14s %10s %10s %14s %10s\n", "sandbox", "turn", "first request", "tool step", "tail",
              "after request", "slowest");
  bool ok = true;
  for (const auto& rows : by_mode) {
    for (const auto& row : rows) {
      if (!row.timing) {
        std::printf("  %-22s failed\n", row.label.c_str());
        ok = false;
        continue;
      }
      const auto& after = row.timing->after_request;
      std::printf("  %-22s %7.2f ms %11.2f ms %7.2f ms %7.2f ms %11.2f ms %7.2f ms\n", row.label.c_str(),
                  median(row.timing->turn), median(row.timing->first_request), median(row.timing->tool_step),
                  median(row.timing->tail), median(after), *std::max_element(after.begin(), after.end()));
    }
  }
  std::printf("\ntargets\n");
  for (const auto& rows : by_mode) {
    for (const auto& row : rows) {
      if (!row.timing) continue;
      const double turn = median(row.timing->turn);
      const double tail = median(row.timing->tail);
      std::printf("  %-22s turn %6.2f ms  (at most %2.0f ms)  %s\n", row.label.c_str(), turn, row.target_ms,
                  verdict(turn <= row.target_ms));
      std::printf("  %-22s tail %6.2f ms  (at most  5 ms)  %s\n", row.label.c_str(), tail, verdict(tail <= 5.0));
      const double after = median(row.timing->after_request);
      std::printf("  %-22s exit after the last request %6.2f ms  (at most 15 ms)  %s\n", row.label.c_str(), after,
                  verdict(after <= 15.0));
    }
  }
  return ok ? 0 : 1;
}
