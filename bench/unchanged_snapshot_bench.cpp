// What a snapshot costs when nothing changed since the last one, in an open
// store, as a session's later tool turns take it: trees of 20,000 and
// 100,000 small files, 100 a directory, medians of 7 snapshots. Targets: at
// most 0.3 s and 1 s. Uses only the store's public interface, so the same
// program built against an older library gives the figures before.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/figures.hpp"
#include "checkpoint/checkpoints.hpp"

namespace fs = std::filesystem;
using vesk::checkpoint::Checkpoints;

namespace {

constexpr int kSnapshots = 7;

void write_bytes(const std::string& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, contents.data(), contents.size()) < 0) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

vesk::paths::AbsPath abs(const fs::path& p) { return vesk::paths::AbsPath::from_bytes(p.string()).value(); }

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "vesk-unchanged-snapshot-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  int failed = 0;
  for (const auto& [files, target] : {std::pair{20'000, 300.0}, std::pair{100'000, 1000.0}}) {
    const fs::path work = root / fmt::format("work{}", files);
    for (int i = 0; i < files; ++i) {
      if (i % 100 == 0) fs::create_directories(work / fmt::format("d{:04}", i / 100));
      write_bytes(fmt::format("{}/d{:04}/f{:06}.txt", work.string(), i / 100, i), fmt::format("file {}\n", i));
    }
    const fs::path store = root / fmt::format("store{}.git", files);
    auto opened = Checkpoints::open(abs(store), {}, "bench", abs(work), {});
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message().c_str());
      return 1;
    }
    // The first snapshot stages every file; the ones after find nothing new.
    if (auto first = opened->take("before turn 1"); !first) {
      std::fprintf(stderr, "%s\n", first.error().message().c_str());
      return 1;
    }
    ::sleep(1);  // past the index's own second, so no file reads as written with it
    std::vector<double> times;
    for (int turn = 0; turn < kSnapshots; ++turn) {
      const auto start = std::chrono::steady_clock::now();
      auto taken = opened->take(fmt::format("before turn {}", turn + 2));
      if (!taken || !*taken) ++failed;
      times.push_back(vesk::bench::ms(std::chrono::steady_clock::now() - start));
    }
    const double median = vesk::bench::median(times);
    std::printf("%d files, nothing changed: a snapshot takes %.1f ms, median of %d (at most %.0f ms) %s\n", files,
                median, kSnapshots, target, median <= target ? "met" : "MISSED");
    std::fflush(stdout);
    fs::remove_all(work);
  }
  fs::remove_all(root);
  return failed == 0 ? 0 : 1;
}
