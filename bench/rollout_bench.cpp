// Times the session transcript: appending events through the recorder (per
// event, with meta.json rewritten at every turn end as in a live session),
// then loading a generated 100 MB transcript: parsing every line, folding the
// metadata from nothing, and resuming from the metadata's baseline.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/session_turns.hpp"
#include "core/history.hpp"
#include "core/resume.hpp"
#include "core/rollout.hpp"
#include "core/session_meta.hpp"
#include "core/store.hpp"

namespace fs = std::filesystem;
namespace ev = vesk::protocol::events;
using vesk::protocol::Message;
using vesk::protocol::Role;

namespace {

constexpr int kAppends = 20'000;
// 100 << 20 is 104,857,600 bytes; generation stops only once at least that many have been flushed,
// so the file ends somewhat larger.
constexpr std::uint64_t kTranscriptBytes = 100ull << 20;

// Runs f once and returns its wall time in seconds on the steady clock.
template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "vesk-rollout-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const auto home = *vesk::paths::AbsPath::from_bytes(root.string());
  const auto cwd = *vesk::paths::AbsPath::from_bytes("/work/project");

  // ---- appends ----
  {
    const auto id = vesk::protocol::SessionId::new_v7();
    auto dir = vesk::core::create_session_dir(home, cwd, id);
    const fs::path log = fs::path(dir->str()) / vesk::core::kRolloutFileName;
    auto recorder = vesk::core::RolloutRecorder::create(log);
    if (!recorder) {
      fmt::print(stderr, "{}\n", recorder.error().message());
      return 1;
    }
    (void)recorder->append(ev::SessionStart{cwd.str(), "p", "model-a", std::nullopt});
    std::vector<vesk::protocol::SessionEvent> events;
    // Whole turns from turn_events are gathered until there are at least kAppends events; the
    // resize below trims the surplus, so the last turn may be cut short.
    for (int n = 0; static_cast<int>(events.size()) < kAppends; ++n) {
      for (auto& e : vesk::bench::turn_events(n, 2000)) events.push_back(std::move(e));
    }
    events.resize(kAppends);
    std::vector<double> each;
    double plain = 0;  // events that leave meta.json alone
    double turn_ends = 0;
    int plain_count = 0;
    const double total = seconds([&] {
      for (auto& e : events) {
        // Read before the append, since e is moved from by it.
        const bool rewrites = std::holds_alternative<ev::TurnEnd>(e);
        const auto start = std::chrono::steady_clock::now();
        // Any failed append aborts the benchmark at once.
        if (!recorder->append(std::move(e))) std::abort();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        each.push_back(took);
        (rewrites ? turn_ends : plain) += took;
        plain_count += rewrites ? 0 : 1;
      }
    });
    // Sorted so the median sits at index size / 2 and p99 at size * 99 / 100: for 20,000 events,
    // indexes 10,000 and 19,800.
    std::sort(each.begin(), each.end());
    fmt::print("append: {} events, {:.1f} MB, mean {:.2f} us/event, median {:.2f} us, p99 {:.2f} us\n", kAppends,
               static_cast<double>(fs::file_size(log)) / 1e6, total / kAppends * 1e6, each[each.size() / 2] * 1e6,
               each[each.size() * 99 / 100] * 1e6);
    // The number of turn ends is what remains of kAppends after the plain events.
    fmt::print("append: {:.2f} us/event without a meta.json rewrite, {:.0f} us for a turn end (rewrites meta.json)\n",
               plain / plain_count * 1e6, turn_ends / (kAppends - plain_count) * 1e6);
  }

  // ---- a 100 MB transcript ----
  const auto id = vesk::protocol::SessionId::new_v7();
  auto dir = vesk::core::create_session_dir(home, cwd, id);
  const fs::path log = fs::path(dir->str()) / vesk::core::kRolloutFileName;
  std::uint64_t lines = 0;
  {
    std::string chunk;
    // The transcript is written with raw writes rather than through the recorder, so building it
    // does no per-event work.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The session start line goes into the first chunk but is not counted in lines.
    chunk += vesk::protocol::write_line({"2026-12-12T07:43:11.123+00:00", ev::SessionStart{cwd.str(), "p", "m", std::nullopt}});
    std::uint64_t written = 0;
    for (int n = 0; written < kTranscriptBytes; ++n) {
      for (auto& e : vesk::bench::turn_events(n, 4000)) {
        chunk += vesk::protocol::write_line({"2026-12-12T07:43:11.123456+00:00", std::move(e)});
        ++lines;
      }
      // Chunks are flushed once above 1 MiB; written counts only flushed bytes, so the final
      // partial chunk lands past the target.
      if (chunk.size() > (1u << 20)) {
        written += static_cast<std::uint64_t>(::write(fd, chunk.data(), chunk.size()));
        chunk.clear();
      }
    }
    if (::write(fd, chunk.data(), chunk.size()) < 0) std::perror("write");
    ::close(fd);
  }
  const double mb = static_cast<double>(fs::file_size(log)) / 1e6;

  std::size_t envelopes = 0;
  // Times reading and parsing every line of the log from offset 0.
  const double parse = seconds([&] { envelopes = vesk::core::read_log_from(log, 0)->size(); });
  fmt::print("load: {:.1f} MB, {} lines parsed in {:.2f} s ({:.0f} MB/s)\n", mb, envelopes, parse, mb / parse);

  vesk::core::SessionMeta meta;
  // The folded metadata is kept in meta for the baseline resume below.
  const double fold = seconds([&] { meta = *vesk::core::SessionMeta::refreshed(log); });
  fmt::print("fold: metadata from nothing over {:.1f} MB in {:.2f} s ({} turns)\n", mb, fold, meta.turns);

  std::size_t history = 0;
  // Times the read and the rebuilding of history together, the cost of a resume that ignores the
  // metadata.
  const double all = seconds([&] {
    auto read = vesk::core::read_log_from(log, 0);
    history = vesk::core::history_from_log(std::span<const vesk::protocol::SessionEventEnvelope>(*read)).size();
  });
  fmt::print("resume without a baseline: {:.2f} s ({} messages)\n", all, history);

  // Writes the folded metadata next to the log so load_session finds a current meta.json before
  // the timed resume.
  meta.write(log);
  const double resume = seconds([&] { history = vesk::core::load_session(home, id)->history.size(); });
  fmt::print("resume from the baseline (meta.json current): {:.4f} s ({} messages)\n", resume, history);

  std::error_code ec;
  fs::remove_all(root, ec);
  (void)lines;
  return 0;
}
