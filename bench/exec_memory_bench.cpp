// The peak resident memory of a text-only `vesk exec` turn: the scripted
// vendor server on loopback answers "ok", the home names only that provider
// (so the sandbox is on, and no hook or server starts), the project is an
// empty directory. Shown for each binary given, side by side (by default the
// one this tree builds): the peak of the whole process (VmHWM, read as it
// exits) and how much of it is the binary's own code, medians of 5 after one
// warm-up, the binaries taking turns run for run.
//
// How much code a run makes resident depends on how the binary's file came
// into the page cache, not only on the code: the kernel maps a whole cached
// block of the file (a folio, up to hundreds of KiB) around each address a
// run first executes, and how large those blocks are depends on how the file
// was read or written. The same binary can peak a megabyte apart after a
// link, a copy or a read from disk. So each binary runs from a copy of its
// own, in two states: dropped from the page cache before every run (read
// from disk, as after a restart) and written afresh before every run (as
// just installed or linked). Compare binaries in the same state, never one
// build's figure against another's taken elsewhere.
//
// The code start-up runs is laid out first (scripts/order-startup-code): a
// turn that makes much more of the code resident than that block says the
// order is stale.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/figures.hpp"
#include "bench/quiet_launch.hpp"
#include "bench/scripted_turns.hpp"
#include "bench/traced_exit.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = vesk::test_support;
using vesk::bench::median;
using vesk::bench::verdict;

constexpr int kRuns = 5;
// The code a text turn runs, laid out together, is about 1.1 MiB; read from
// disk, the blocks around it bring in a little more.
constexpr double kCodeTargetMib = 2.0;

struct Figures {
  double peak_mib = 0;
  double code_mib = 0;  // resident pages of the binary's executable mapping
};

// The resident size of the executable mappings of the process's own binary.
double code_kib(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const std::string exe = fs::read_symlink(proc + "/exe", ec).string();
  std::istringstream smaps(vesk::bench::read_text(proc + "/smaps"));
  double kib = 0;
  bool counting = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    if (line.find('-') < line.find(' ') && fields >> range >> perms >> offset >> device >> inode) {
      std::getline(fields >> std::ws, path);
      counting = path == exe && perms.find('x') != std::string::npos;
    } else if (counting && line.starts_with("Rss:")) {
      kib += std::stod(line.substr(4));
    }
  }
  return kib;
}

// Drops the file's pages from the page cache: the next run reads it from disk.
bool drop_from_cache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool dropped = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return dropped;
}

// A new file with the binary's bytes, written as a link or an install writes.
bool write_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove(to, ec);
  return fs::copy_file(from, to, ec) && !ec;
}

enum class Cache { from_disk, just_written };

struct Subject {
  std::string binary;  // as given
  fs::path copy;       // what runs
  std::vector<double> peak[2], code[2];
  bool failed = false;
};

std::optional<Figures> one_turn(ts::ScriptedServer& server, const Subject& subject, const fs::path& project,
                                const std::vector<std::string>& env) {
  const std::size_t seen = server.request_count();
  server.enqueue(ts::chat_completions_stream(vesk::bench::text_reply("ok")));
  Figures figures;
  const bool ran =
      vesk::bench::run_to_exit({{subject.copy.string(), "-C", project.string(), "exec", "hi"}, env}, [&](pid_t pid) {
        figures.peak_mib = vesk::bench::status_kib(pid, "VmHWM") / 1024.0;
        figures.code_mib = code_kib(pid) / 1024.0;
      });
  if (!ran || server.request_count() != seen + 1) return std::nullopt;
  return figures;
}

bool prepare(Subject& subject, Cache cache) {
  if (cache == Cache::just_written) return write_copy(subject.binary, subject.copy);
  return drop_from_cache(subject.copy);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries;
  for (int i = 1; i < argc; ++i) binaries.emplace_back(argv[i]);
  if (binaries.empty()) binaries.emplace_back(VESK_BINARY);
  std::string tmpl = (fs::temp_directory_path() / "vesk-exec-memory-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path project = dir / "project";
  fs::create_directories(project);
  ts::ScriptedServer server;
  const std::vector<std::string> env = vesk::bench::home_for(dir, server);

  std::vector<Subject> subjects;
  for (std::size_t i = 0; i < binaries.size(); ++i) {
    Subject subject;
    subject.binary = binaries[i];
    subject.copy = dir / fmt::format("vesk-{}", i);
    subject.failed = !write_copy(subject.binary, subject.copy);
    subjects.push_back(std::move(subject));
  }
  for (const Cache cache : {Cache::from_disk, Cache::just_written}) {
    const int state = static_cast<int>(cache);
    for (int run = 0; run <= kRuns; ++run) {
      for (Subject& subject : subjects) {
        if (subject.failed) continue;
        const auto figures = prepare(subject, cache) ? one_turn(server, subject, project, env) : std::nullopt;
        if (!figures) {
          subject.failed = true;
          continue;
        }
        if (run == 0) continue;  // the first run records the sandbox probe
        subject.peak[state].push_back(figures->peak_mib);
        subject.code[state].push_back(figures->code_mib);
      }
    }
  }
  server.stop();
  fs::remove_all(dir);

  fmt::print(
      "text-only `vesk exec` turn, sandbox on: peak resident memory / of it the binary's code, MiB,\n"
      "median of {} runs\n",
      kRuns);
  fmt::print("  {:<50} {:>19} {:>19}\n", "", "read from disk", "just written");
  bool ok = true;
  for (const Subject& subject : subjects) {
    if (subject.failed) {
      fmt::print("  {:<50} failed\n", subject.binary);
      ok = false;
      continue;
    }
    fmt::print("  {:<50}", subject.binary);
    for (int state : {0, 1})
      fmt::print("      {:5.1f} / {:4.1f}", median(subject.peak[state]), median(subject.code[state]));
    fmt::print("\n");
  }
  fmt::print("\ntargets: code resident, read from disk, at most {:.1f} MiB (more: the start-up order is stale)\n",
             kCodeTargetMib);
  for (const Subject& subject : subjects) {
    if (subject.failed) continue;
    const double code = median(subject.code[0]);
    fmt::print("  {:<50} {:4.1f} MiB   {}\n", subject.binary, code, verdict(code <= kCodeTargetMib));
  }
  return ok ? 0 : 1;
}
