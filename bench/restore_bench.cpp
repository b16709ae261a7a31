// Times putting back the files of one turn on a large tree, and counts the
// lines another process loses when it writes while a rewind runs.
//
//   bench_restore            50k small files in 5k directories beside 400 MB
//                            of untracked binaries: a tool turn's snapshot and
//                            a rewind of a turn that changed one file
//   bench_restore race       another process appends a numbered line to 30
//                            files every 20 ms while this one rewinds its own
//                            turn four times: the lines found in neither the
//                            files nor the rewind's undo snapshot
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/checkpoints.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using vesk::checkpoint::Checkpoints;
using vesk::checkpoint::Snapshot;

namespace {

// 50,000 files at 10 per directory make 5,000 directories; 40 binaries of 10 MiB (10 << 20) make
// 400 MiB; the last three counts are the rounds, the shared files and the race runs.
constexpr int kFiles = 50'000;
constexpr int kPerDir = 10;
constexpr int kBinaries = 40;
constexpr std::size_t kBinaryBytes = std::size_t{10} << 20;
constexpr int kRounds = 3;
constexpr int kShared = 30;
constexpr int kRaces = 4;

// Wall-clock seconds one call of `f` takes.
template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Plain open and write; a failure is reported through `perror` and the run goes on.
void write_file(const fs::path& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, contents.data(), contents.size()) < 0) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

// The whole file as bytes; a file that cannot be opened reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ten files per directory: i = 1234 gives d0123/f01234.txt under `work`.
std::string small_path(const fs::path& work, int i) {
  return fmt::format("{}/d{:04}/f{:05}.txt", work.string(), i / kPerDir, i);
}

// Every 4096th byte of a blob is set from its number b plus the page's index and the rest stays
// zero, so no two blobs have the same bytes.
void generate(const fs::path& work) {
  for (int d = 0; d < kFiles / kPerDir; ++d) fs::create_directories(work / fmt::format("d{:04}", d));
  for (int i = 0; i < kFiles; ++i) write_file(small_path(work, i), fmt::format("file {}\n", i));
  fs::create_directories(work / "bin");
  std::string bytes(kBinaryBytes, '\0');
  for (int b = 0; b < kBinaries; ++b) {
    for (std::size_t at = 0; at < bytes.size(); at += 4096) bytes[at] = static_cast<char>(b + at / 4096);
    write_file(work / "bin" / fmt::format("blob{:02}.bin", b), bytes);
  }
}

// Runs git with `args`, keeping at most 64 MiB of output; a failed start or a non-zero exit gives
// an empty string, which reads as no refs and no lines.
std::string git(const std::vector<std::string>& args) {
  vesk::support::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  vesk::support::RunLimits limits;
  limits.max_output_bytes = 64 << 20;
  auto ran = vesk::support::run(spec, {}, limits);
  if (!ran || !ran->status.success()) return {};
  return ran->out.bytes;
}

int fail(const vesk::checkpoint::CheckpointError& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}

vesk::paths::AbsPath abs(const fs::path& p) { return vesk::paths::AbsPath::from_bytes(p.string()).value(); }

// A scratch root holding the work tree and, under home, the checkpoint store; the destructor
// removes it all and ignores errors.
struct Bench {
  fs::path root, work, store;
  Bench() {
    std::string pattern = (fs::temp_directory_path() / "vesk-restore-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::exit(1);
    root = pattern;
    work = root / "work";
    store = root / "home" / "sessions" / "p" / "checkpoints.git";
    fs::create_directories(work);
  }
  ~Bench() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::expected<Checkpoints, vesk::checkpoint::CheckpointError> open() const {
    return Checkpoints::open(abs(store), {abs(root / "home")}, "bench", abs(work), {});
  }
};

int large_tree() {
  Bench bench;
  const double generating = seconds([&] { generate(bench.work); });
  std::printf("generate %d files in %d directories and %d MB of binaries: %.3f s\n", kFiles, kFiles / kPerDir,
              static_cast<int>(kBinaries * (kBinaryBytes >> 20)), generating);
  auto handle = bench.open();
  if (!handle) return fail(handle.error());
  // An error is printed; a successful take with no snapshot returns 1 without a message. The time
  // printed as the first snapshot is that of the take after this untimed one.
  auto first = handle->take("first");
  if (!first || !*first) return first ? 1 : fail(first.error());
  std::printf("first snapshot: %.3f s\n", seconds([&] { (void)handle->take("warm"); }));
  for (int round = 0; round < kRounds; ++round) {
    // Each round snapshots the tree, changes one small file (f01234, then f01235, then f01236),
    // times the snapshot of that turn, then times the rewind to the snapshot before it.
    auto before = handle->take("before the turn");
    if (!before || !*before) return before ? 1 : fail(before.error());
    write_file(small_path(bench.work, 1234 + round), fmt::format("changed in round {}\n", round));
    std::optional<vesk::checkpoint::CheckpointError> error;
    const double tool_turn = seconds([&] {
      if (auto taken = handle->take("tool turn"); !taken) error = taken.error();
    });
    if (error) return fail(*error);
    std::size_t changed = 0;
    const double rewind = seconds([&] {
      auto restored = handle->restore(Snapshot{**before});
      if (!restored)
        error = restored.error();
      else
        changed = restored->changed.size();
      // `settle_restore` is inside the timed call, so the rewind's figure includes it.
      handle->settle_restore();
    });
    if (error) return fail(*error);
    std::printf("round %d: tool turn snapshot %.3f s, rewind of %zu file(s) %.3f s\n", round + 1, tool_turn, changed,
                rewind);
  }
  return 0;
}

// The other process: a numbered line to each shared file every 20 ms until
// `stop` exists; prints how many it wrote to each.
int append_lines(const fs::path& dir, const fs::path& stop) {
  int written = 0;
  while (!fs::exists(stop)) {
    ++written;
    for (int f = 0; f < kShared; ++f) {
      const int fd =
          ::open((dir / fmt::format("s{:02}.txt", f)).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      const std::string line = fmt::format("line {}\n", written);
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("%d\n", written);
  return 0;
}

// The numbers of the lines that start with "line ", duplicates collapsed; other lines are ignored.
std::set<int> numbered(const std::string& text) {
  std::set<int> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("line ")) lines.insert(std::atoi(line.c_str() + 5));
  }
  return lines;
}

int race(const char* self) {
  Bench bench;
  // 2,000 files of the process's own, 100 to each of own00 to own19.
  for (int i = 0; i < 2'000; ++i) {
    fs::create_directories(bench.work / fmt::format("own{:02}", i / 100));
    write_file(bench.work / fmt::format("own{:02}/o{:04}.txt", i / 100, i), fmt::format("own {}\n", i));
  }
  fs::create_directories(bench.work / "shared");
  auto handle = bench.open();
  if (!handle) return fail(handle.error());
  for (int run = 0; run < kRaces; ++run) {
    const fs::path stop = bench.root / fmt::format("stop{}", run);
    int out[2];
    if (::pipe(out) != 0) return 1;
    // The child's standard output becomes the pipe, and it runs this program again in its "append"
    // role; the parent closes the pipe's write end so that its read ends when the child exits.
    const pid_t appender = ::fork();
    if (appender == 0) {
      ::dup2(out[1], 1);
      ::execl(self, self, "append", (bench.work / "shared").c_str(), stop.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // About ten rounds of appends land before the snapshot and as many after the rewind.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto before = handle->take("before the turn");
    if (!before || !*before) return before ? 1 : fail(before.error());
    for (int i = 0; i < 20; ++i) {
      // 97 × 19 = 1,843 stays under 2,000, so the 20 values 0, 97, 194 up to 1,843 are all
      // different files.
      const int k = i * 97 % 2'000;
      write_file(bench.work / fmt::format("own{:02}/o{:04}.txt", k / 100, k), fmt::format("turn {}\n", run));
    }
    // The rewind runs while the appender is still writing to the shared files.
    auto restored = handle->restore(Snapshot{**before});
    if (!restored) std::printf("run %d: the rewind failed: %s\n", run + 1, restored.error().message().c_str());
    handle->settle_restore();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The stop file ends the appender; its printed count is then read until the pipe closes, and
    // the child is reaped.
    write_file(stop, "");
    std::string count;
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) count.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(appender, &status, 0);
    const int written = std::atoi(count.c_str());
    // A line any snapshot holds (the rewind's undo snapshot among them) is
    // not lost; nor is one in the files.
    std::vector<std::string> snapshots;
    // Every ref in the store is one object to look in; each shared file is read from each of them
    // as well as from the work tree.
    std::istringstream refs(git({"--git-dir", bench.store.string(), "for-each-ref", "--format=%(objectname)"}));
    for (std::string ref; std::getline(refs, ref);) snapshots.push_back(ref);
    int lost = 0;
    for (int f = 0; f < kShared; ++f) {
      const std::string name = fmt::format("shared/s{:02}.txt", f);
      std::set<int> kept = numbered(read_file(bench.work / name));
      for (const std::string& snapshot : snapshots) {
        for (int line : numbered(git({"--git-dir", bench.store.string(), "show", snapshot + ":" + name}))) {
          kept.insert(line);
        }
      }
      // Each number from 1 to `written` found in neither place is one lost line, summed over all
      // 30 files.
      for (int line = 1; line <= written; ++line) lost += kept.contains(line) ? 0 : 1;
    }
    std::printf("run %d: %d lines appended to each of %d files, %d lost; %zu files left as they were\n", run + 1,
                written, kShared, lost, restored ? restored->left_alone.size() : std::size_t{0});
  }
  return 0;
}

}  // namespace

// "append" with a directory and a stop file is the child's role; "race" starts it through
// /proc/self/exe; anything else times the large tree.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "append" && argc == 4) return append_lines(argv[2], argv[3]);
  if (mode == "race") return race("/proc/self/exe");
  return large_tree();
}
