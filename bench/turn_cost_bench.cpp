// What a tool call adds to a turn of `vesk exec`, against the scripted vendor
// server on loopback (a declared chat-completions provider, a temporary home,
// no sandbox): every run is a new session of its project.
//   - a repository of one file: a text-only turn beside a two-step tool turn
//     (the model calls `bash` with `true`, then answers in text), run for
//     run, medians of 20 after one warm-up; the tool turn should cost at most
//     1.5 times the text turn;
//   - trees of 20,000 and 100,000 files in which nothing changes: the tool
//     step of the same turn (end of the first reply to the first byte of the
//     second request: the snapshot the command waits for, the command, the
//     second request's making), medians of 5 after two warm-ups (the first
//     makes the store); at most 0.3 s and 1 s;
//   - the git processes one tool turn of the one-file repository starts, and
//     the snapshot's part of them in an unchanged tree, logged through a
//     stand-in git first on the PATH (a separate run: the stand-in's shell
//     would disturb the times).
// The binary is the one this tree builds, or the path given as the only
// argument; given two, they run in turn (A B A B ...) and both are shown.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/figures.hpp"
#include "bench/quiet_launch.hpp"
#include "bench/scripted_turns.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = vesk::test_support;
using vesk::bench::median;
using vesk::bench::ms;
using vesk::bench::verdict;
using Clock = std::chrono::steady_clock;

constexpr int kSmallRuns = 20;
constexpr int kLargeRuns = 5;

struct Run {
  double turn = 0;
  double tool_step = 0;
};

// One turn of `binary` in `project`; none when vesk failed or did not make
// the requests the turn needs.
std::optional<Run> run_turn(ts::ScriptedServer& server, const std::string& binary, const fs::path& project,
                            const std::vector<std::string>& env, bool tool) {
  const std::size_t seen = server.request_count();
  if (tool) server.enqueue(ts::chat_completions_stream(vesk::bench::bash_call_reply(R"({"command":"true"})")));
  server.enqueue(ts::chat_completions_stream(vesk::bench::text_reply("done")));
  const auto start = Clock::now();
  const pid_t pid = vesk::bench::spawn_quietly(
      {{binary, "--sandbox", "danger_full_access", "-C", project.string(), "exec", "--approval", "never", "do it"},
       env});
  if (pid < 0 || !vesk::bench::reaped_ok(pid)) return std::nullopt;
  const auto end = Clock::now();
  const auto requests = server.requests();
  if (requests.size() != seen + (tool ? 2 : 1)) return std::nullopt;
  Run run{.turn = ms(end - start)};
  if (tool) {
    if (!requests[seen].answered_at) return std::nullopt;
    run.tool_step = ms(requests[seen + 1].first_byte_at - *requests[seen].answered_at);
  }
  return run;
}

void write_bytes(const std::string& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, contents.data(), contents.size()) < 0) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

// A project of `files` small files, 100 a directory, in a repository.
fs::path make_project(const fs::path& at, int files) {
  fs::create_directories(at);
  for (int i = 0; i < files; ++i) {
    if (i % 100 == 0) fs::create_directories(at / fmt::format("d{:04}", i / 100));
    write_bytes(fmt::format("{}/d{:04}/f{:06}.txt", at.string(), i / 100, i), fmt::format("file {}\n", i));
  }
  if (files == 1) {
    fs::remove_all(at / "d0000");
    write_bytes((at / "README").string(), "one file\n");
  }
  std::system(fmt::format("git init -q '{}'", at.string()).c_str());
  return at;
}

// The git command lines one tool turn starts, through a stand-in first on
// the PATH that logs each before it runs the real git.
std::vector<std::string> gits_of_a_tool_turn(ts::ScriptedServer& server, const std::string& binary,
                                             const fs::path& project, std::vector<std::string> env,
                                             const fs::path& scratch) {
  const fs::path bin = scratch / "bin";
  const fs::path log = scratch / "git.log";
  fs::create_directories(bin);
  std::string real;
  if (FILE* found = ::popen("command -v git", "r")) {
    char line[4096];
    if (std::fgets(line, sizeof line, found) != nullptr) real = line;
    ::pclose(found);
  }
  while (!real.empty() && real.back() == '\n') real.pop_back();
  std::ofstream(bin / "git") << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nexec '" << real << "' \"$@\"\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  env.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
  fs::remove(log);
  if (!run_turn(server, binary, project, env, true)) return {"(the run failed)"};
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  for (int i = 1; i < argc; ++i) binaries.emplace_back(argv[i]);
  if (binaries.empty()) binaries.emplace_back(VESK_BINARY);
  std::string tmpl = (fs::temp_directory_path() / "vesk-turn-cost-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  ts::ScriptedServer server;
  const std::vector<std::string> env = vesk::bench::home_for(dir, server);
  const auto label = [&](std::size_t b) { return binaries.size() > 1 ? std::string(b == 0 ? "A" : "B") : ""; };
  bool ok = true;

  // The one-file repository: text turn beside tool turn, run for run.
  const fs::path small = make_project(dir / "small", 1);
  std::vector<std::vector<double>> text(binaries.size()), tool(binaries.size());
  for (int i = 0; i <= kSmallRuns; ++i) {
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      auto t = run_turn(server, binaries[b], small, env, false);
      auto u = run_turn(server, binaries[b], small, env, true);
      if (!t || !u) {
        std::fprintf(stderr, "%s: a turn failed\n", binaries[b].c_str());
        return 1;
      }
      if (i == 0) continue;
      text[b].push_back(t->turn);
      tool[b].push_back(u->turn);
    }
  }
  for (std::size_t b = 0; b < binaries.size() && binaries.size() > 1; ++b) {
    std::printf("%s: %s\n", label(b).c_str(), binaries[b].c_str());
  }
  std::printf("a repository of one file, median of %d runs each\n", kSmallRuns);
  for (std::size_t b = 0; b < binaries.size(); ++b) {
    const double ratio = median(tool[b]) / median(text[b]);
    std::printf("  %1s text-only turn %7.2f ms   two-step tool turn %7.2f ms   tool / text %.2fx (at most 1.5x) %s\n",
                label(b).c_str(), median(text[b]), median(tool[b]), ratio, verdict(ratio <= 1.5));
  }
  for (std::size_t b = 0; b < binaries.size(); ++b) {
    std::printf("  %1s git processes of one tool turn:\n", label(b).c_str());
    for (const std::string& line : gits_of_a_tool_turn(server, binaries[b], small, env, dir / "gits")) {
      std::printf("      git %s\n", line.c_str());
    }
  }
  std::fflush(stdout);

  // Large trees, nothing changed between turns.
  for (const auto& [files, target] : {std::pair{20'000, 300.0}, std::pair{100'000, 1000.0}}) {
    const fs::path large = make_project(dir / fmt::format("large{}", files), files);
    std::vector<std::vector<double>> steps(binaries.size());
    for (int i = 0; i < kLargeRuns + 2; ++i) {
      for (std::size_t b = 0; b < binaries.size(); ++b) {
        auto run = run_turn(server, binaries[b], large, env, true);
        if (!run) {
          std::fprintf(stderr, "%s: a turn in %d files failed\n", binaries[b].c_str(), files);
          ok = false;
          continue;
        }
        if (i >= 2) steps[b].push_back(run->tool_step);
      }
    }
    std::printf("%d files, nothing changed: tool step, median of %d runs\n", files, kLargeRuns);
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      const double step = median(steps[b]);
      std::printf("  %1s %8.1f ms (at most %.0f ms) %s\n", label(b).c_str(), step, target, verdict(step <= target));
      std::vector<std::string> gits = gits_of_a_tool_turn(server, binaries[b], large, env, dir / "gits");
      std::printf("    git processes of one tool turn: %zu\n", gits.size());
      for (const std::string& line : gits) std::printf("      git %s\n", line.c_str());
    }
    std::fflush(stdout);
    fs::remove_all(large);
  }
  server.stop();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
