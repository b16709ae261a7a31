// Times a tool turn's snapshot as a session takes it, on a generated tree of
// 50k small files in 5k directories: the first tool turn of a new project
// (the store is created, warmed and snapshotted), and later tool turns with
// two files changed, as the turn waits for the staging and as the snapshot
// ends. Prints the figures; `--binaries N` adds N untracked 10 MB files.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/figures.hpp"
#include "checkpoint/checkpoints.hpp"

namespace fs = std::filesystem;
using vesk::checkpoint::CheckpointError;
using vesk::checkpoint::Checkpoints;

namespace {

constexpr int kFiles = 50'000;
constexpr int kPerDir = 10;
constexpr int kLaterTurns = 5;

void write_bytes(const std::string& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, contents.data(), contents.size()) < 0) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

std::string file_path(const fs::path& work, int i) {
  return fmt::format("{}/d{:04}/f{:05}.txt", work.string(), i / kPerDir, i);
}

void generate(const fs::path& work, int binaries) {
  for (int d = 0; d < kFiles / kPerDir; ++d) fs::create_directories(work / fmt::format("d{:04}", d));
  for (int i = 0; i < kFiles; ++i) write_bytes(file_path(work, i), fmt::format("file {}\n", i));
  std::string blob(10 << 20, '\0');
  for (int b = 0; b < binaries; ++b) {
    for (std::size_t at = 0; at < blob.size(); ++at) blob[at] = static_cast<char>((at * 2654435761u + b) >> 13);
    write_bytes((work / fmt::format("blob{:03}.bin", b)).string(), blob);
  }
}

struct TurnTimes {
  double staged_ms = 0;  // what the tool call waits for
  double whole_ms = 0;   // until the commit and its ref are written
};

// One tool turn's snapshot, as the session takes it.
std::expected<TurnTimes, CheckpointError> snapshot_turn(const Checkpoints& store, std::string message) {
  const auto start = std::chrono::steady_clock::now();
  if (auto staged = store.stage(); !staged) return std::unexpected(staged.error());
  const auto staged = std::chrono::steady_clock::now();
  // The snapshot's own staging then finds the tree as it was just staged.
  auto taken = store.take(message);
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::unexpected(CheckpointError{CheckpointError::Command{"commit-tree", "no commit id"}});
  const auto done = std::chrono::steady_clock::now();
  return TurnTimes{vesk::bench::ms(staged - start), vesk::bench::ms(done - start)};
}

int fail(const CheckpointError& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int binaries = 0;
  if (argc == 3 && std::string_view(argv[1]) == "--binaries") binaries = std::atoi(argv[2]);
  std::string pattern = (fs::temp_directory_path() / "vesk-snapshot-turn-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  const fs::path work = root / "work";
  const fs::path store = root / "home" / "sessions" / "p" / "checkpoints.git";
  const auto abs = [](const fs::path& p) { return vesk::paths::AbsPath::from_bytes(p.string()).value(); };

  generate(work, binaries);
  std::printf("tree: %d files in %d directories, %d untracked 10 MB files\n", kFiles, kFiles / kPerDir, binaries);

  // The first tool turn of a new project: the session opens and warms the
  // store as the turn starts and snapshots it before the call.
  const auto start = std::chrono::steady_clock::now();
  auto opened = Checkpoints::open(abs(store), {abs(root / "home")}, "bench", abs(work), {});
  if (!opened) return fail(opened.error());
  if (auto warmed = opened->warm(); !warmed) return fail(warmed.error());
  auto first = snapshot_turn(*opened, "before turn 1");
  if (!first) return fail(first.error());
  const double first_ms = vesk::bench::ms(std::chrono::steady_clock::now() - start);
  std::printf("first tool turn (create, warm, snapshot): %.0f ms\n", first_ms);

  std::vector<double> staged;
  std::vector<double> whole;
  for (int turn = 0; turn < kLaterTurns; ++turn) {
    write_bytes(file_path(work, turn * 9'973 % kFiles), fmt::format("turn {}\n", turn));
    write_bytes(file_path(work, (turn * 9'973 + 4'999) % kFiles), fmt::format("turn {}\n", turn));
    auto times = snapshot_turn(*opened, fmt::format("before turn {}", turn + 2));
    if (!times) return fail(times.error());
    staged.push_back(times->staged_ms);
    whole.push_back(times->whole_ms);
  }
  std::printf("tool turn snapshot, 2 files changed (median of %d): %.0f ms until the call runs, %.0f ms in all\n",
              kLaterTurns, vesk::bench::median(staged), vesk::bench::median(whole));

  opened = std::unexpected(CheckpointError{CheckpointError::NoGit{}});
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
