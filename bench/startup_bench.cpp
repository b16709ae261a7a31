// What starting vesk costs, beside /bin/true started the same way (what a
// spawn alone costs on this machine):
//   - `vesk --version`, spawn to exit;
//   - `vesk exec` for a text-only turn against the scripted vendor server on
//     loopback (a declared chat-completions provider, a temporary home), spawn
//     to the first byte of the model request and spawn to exit, once with the
//     default credential store and once with VESK_CREDENTIAL_STORE=file,
//     and once more (file store) in a git work tree with one change, where
//     the first system prompt waits for git; these run with no sandbox, and
//     one more (file store) under the sandbox a home sets by default, whose
//     set-up reads the recorded bwrap probe.
// Times are medians of many runs after one warm-up run. The binary is the
// one this tree builds, or the path given as the only argument (to set two
// builds side by side). Separate traced runs of each program read, when it is
// about to exit, the shared objects it has mapped and its peak resident size
// (VmHWM), whose median is shown: which pages a run touches depends on how
// its threads meet, so one run's peak can be off by half a megabyte, and on
// how the binary's file came into the page cache (bench_exec_memory).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "bench/quiet_launch.hpp"
#include "bench/scripted_turns.hpp"
#include "bench/traced_exit.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/vendor_streams.hpp"

namespace {

namespace ts = vesk::test_support;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 30;
// A text turn's budget beyond a bare process start.
constexpr double kExtraMs = 25.0;
constexpr int kProfileRuns = 7;

using vesk::bench::Launch;
using vesk::bench::median;
using vesk::bench::ms;
using vesk::bench::pointers;
using vesk::bench::reaped_ok;
using vesk::bench::spawn_quietly;
using vesk::bench::verdict;

struct Timing {
  std::vector<double> first_byte;  // empty for programs that send nothing
  std::vector<double> exit;
  std::vector<double> cpu;
};

// A server answering every request of the timed program, or none.
struct Answering {
  ts::ScriptedServer* server = nullptr;
  ts::ModelReply reply;
};

std::optional<Timing> time_runs(const Launch& launch, const Answering& answering) {
  Timing timing;
  for (int i = 0; i <= kRuns; ++i) {
    const std::size_t seen = answering.server ? answering.server->request_count() : 0;
    if (answering.server) answering.server->enqueue(ts::chat_completions_stream(answering.reply));
    const auto start = Clock::now();
    const pid_t pid = spawn_quietly(launch);
    double cpu = 0;
    if (pid < 0 || !reaped_ok(pid, &cpu)) return std::nullopt;
    const auto end = Clock::now();
    if (i == 0) continue;  // the first run warms the page cache
    timing.exit.push_back(ms(end - start));
    timing.cpu.push_back(cpu);
    if (answering.server) {
      if (answering.server->request_count() != seen + 1) return std::nullopt;
      timing.first_byte.push_back(ms(answering.server->requests().back().first_byte_at - start));
    }
  }
  return timing;
}

struct Profile {
  std::size_t shared_objects = 0;
  double peak_mib = 0;
};

// Peak resident size and distinct shared objects mapped, read from /proc
// while the traced child is stopped on its way out (its memory still there).
Profile read_profile(pid_t pid) {
  Profile profile;
  profile.peak_mib = vesk::bench::status_kib(pid, "VmHWM") / 1024.0;
  std::set<std::string> objects;
  std::istringstream maps(vesk::bench::read_text("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) objects.insert(path);
  }
  profile.shared_objects = objects.size();
  return profile;
}

// One traced run, profiled on its way out.
std::optional<Profile> profile_run(const Launch& launch, const Answering& answering) {
  if (answering.server) answering.server->enqueue(ts::chat_completions_stream(answering.reply));
  std::optional<Profile> profile;
  const bool ran = vesk::bench::run_to_exit(launch, [&](pid_t pid) { profile = read_profile(pid); });
  if (!ran) return std::nullopt;
  return profile;
}

struct Row {
  std::string label;
  std::optional<Timing> timing;
  std::optional<Profile> profile;
};

// The median peak of a few traced runs, with the shared objects of the last.
std::optional<Profile> profile_runs(const Launch& launch, const Answering& answering) {
  std::vector<double> peaks;
  std::optional<Profile> last;
  for (int i = 0; i < kProfileRuns; ++i) {
    last = profile_run(launch, answering);
    if (!last) return std::nullopt;
    peaks.push_back(last->peak_mib);
  }
  last->peak_mib = median(std::move(peaks));
  return last;
}

Row measure(std::string label, const Launch& launch, const Answering& answering = {}) {
  Row row{std::move(label), time_runs(launch, answering), std::nullopt};
  if (row.timing) row.profile = profile_runs(launch, answering);
  return row;
}

void print(const Row& row) {
  if (!row.timing) {
    std::printf("  %-26s failed\n", row.label.c_str());
    return;
  }
  std::printf("  %-26s exit %7.2f ms   cpu %7.2f ms", row.label.c_str(), median(row.timing->exit),
              median(row.timing->cpu));
  if (!row.timing->first_byte.empty()) {
    std::printf("   first byte %7.2f ms", median(row.timing->first_byte));
  } else {
    std::printf("   %21s", "");
  }
  if (row.profile) {
    std::printf("   %3zu shared objects   peak %5.1f MiB", row.profile->shared_objects, row.profile->peak_mib);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string vesk = argc > 1 ? argv[1] : VESK_BINARY;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-startup-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path home = dir / "home";
  const std::filesystem::path project = dir / "project";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(project);
  const std::filesystem::path repo = dir / "repo";
  std::filesystem::create_directories(repo);
  std::ofstream(repo / "a.txt") << "a\n";
  const std::string git = "git -C '" + repo.string() + "' -c user.name=b -c user.email=b@b -c commit.gpgsign=false ";
  if (std::system((git + "init -q && " + git + "add a.txt && " + git + "commit -q -m one").c_str()) != 0) return 1;
  std::ofstream(repo / "a.txt", std::ios::app) << "b\n";

  ts::ScriptedServer server;
  std::ofstream(home / "config.toml") << "provider = \"bench\"\nmodel = \"bench-model\"\n"
                                      << "sandbox_mode = \"danger_full_access\"\n\n[providers.bench]\n"
                                      << "base_url = \"" << server.base_url() << "/v1\"\n"
                                      << "wire = \"chat_completions\"\n";
  Answering answering{&server, {}};
  answering.reply.parts = {ts::text({"ok"})};
  answering.reply.usage = ts::WireTokens{.input = 1, .output = 1};

  const std::vector<std::string> env = {"VESK_HOME=" + home.string(), "HOME=" + (dir / "user").string()};
  const std::vector<std::string> exec_args = {vesk, "-C", project.string(), "exec", "hi"};
  std::vector<std::string> file_env = env;
  file_env.push_back("VESK_CREDENTIAL_STORE=file");

  const Row truth = measure("/bin/true", {{"/bin/true"}, env});
  const Row version = measure("vesk --version", {{vesk, "--version"}, env});
  const Row exec_auto = measure("vesk exec (default store)", {exec_args, env}, answering);
  const Row exec_file = measure("vesk exec (file store)", {exec_args, file_env}, answering);
  const Row exec_repo = measure("vesk exec (git work tree)", {{vesk, "-C", repo.string(), "exec", "hi"}, file_env},
                                answering);
  const Row exec_sandboxed =
      measure("vesk exec (sandbox on)", {exec_args, vesk::bench::home_for(dir / "sandboxed", server)}, answering);
  server.stop();
  std::filesystem::remove_all(dir);

  std::printf("start-up, median of %d runs, spawn to exit (and to the model request's first byte); peak: median of %d\n",
              kRuns, kProfileRuns);
  for (const Row* row : {&truth, &version, &exec_auto, &exec_file, &exec_repo, &exec_sandboxed}) print(*row);
  if (!truth.timing || !version.timing) return 1;

  const double base = median(truth.timing->exit);
  const double ratio = median(version.timing->exit) / base;
  std::printf("\ntargets\n  %-26s %5.1fx /bin/true         (at most 3x)      %s\n", "vesk --version", ratio,
              verdict(ratio <= 3.0));
  for (const Row* row : {&exec_auto, &exec_file, &exec_repo, &exec_sandboxed}) {
    if (!row->timing) continue;
    const double extra = median(row->timing->exit) - base;
    std::printf("  %-26s /bin/true + %5.1f ms  (at most %2.0f ms)   %s\n", row->label.c_str(), extra, kExtraMs,
                verdict(extra <= kExtraMs));
    if (row->profile) {
      std::printf("  %-26s peak %5.1f MiB          (under 16 MiB)    %s\n", row->label.c_str(),
                  row->profile->peak_mib, verdict(row->profile->peak_mib < 16.0));
    }
  }
  return 0;
}
