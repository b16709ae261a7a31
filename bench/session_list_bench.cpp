// Times the session listing over 5,000 stored sessions: the first listing,
// which folds every transcript and writes each meta.json, a listing with every
// meta.json current, the discovery alone, an id-prefix lookup and the
// abbreviation length of the whole list.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/abbrev.hpp"
#include "core/session_list.hpp"
#include "core/store.hpp"
#include "stored_sessions.hpp"

namespace fs = std::filesystem;

namespace {

// The same count is both the number of sessions written and the limit passed to `list_recent`, so
// the full listings cover every stored session; the middle lookup further down also needs at least
// 2,501 summaries back.
constexpr int kSessions = 5000;

// Times a single call of `f` with the monotonic clock and no warm-up run, so each printed figure
// is one run, in seconds.
template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  // `mkdtemp` rewrites the trailing XXXXXX in place, so the template is held in a mutable string
  // and passed through `data()`.
  std::string pattern = (fs::temp_directory_path() / "vesk-list-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const auto home = *vesk::paths::AbsPath::from_bytes(root.string());

  // Passing true makes every session's transcript end its turn as well.
  const double made = seconds([&] { vesk::bench::write_stored_sessions(home, kSessions, true); });
  fmt::print("generated {} sessions in {:.2f} s\n", kSessions, made);

  std::size_t listed = 0;
  // This first listing must run before the next one: the second timing measures the meta.json
  // state this call leaves behind.
  const double cold = seconds([&] { listed = vesk::core::list_recent(home, kSessions)->size(); });
  fmt::print("list, no meta.json yet: {} sessions in {:.3f} s ({:.1f} us/session)\n", listed, cold,
             cold / listed * 1e6);
  std::vector<vesk::core::SessionSummary> summaries;
  // The summaries are kept because the prefix lookup and the abbreviation below both read them.
  const double warm = seconds([&] { summaries = *vesk::core::list_recent(home, kSessions); });
  fmt::print("list, meta.json current: {} sessions in {:.3f} s ({:.1f} us/session)\n", summaries.size(), warm,
             warm / summaries.size() * 1e6);
  const double recent = seconds([&] { listed = vesk::core::list_recent(home, 20)->size(); });
  fmt::print("list the 20 most recent: {:.4f} s\n", recent);
  const double discover = seconds([&] { listed = vesk::core::log_paths(home)->size(); });
  fmt::print("discovery alone: {} sessions in {:.3f} s\n", listed, discover);
  // Takes the first 13 characters of the id at index 2500, the middle of the listing.
  const std::string prefix = summaries[kSessions / 2].id.to_string().substr(0, 13);
  // The result is discarded; only the time is reported.
  const double find = seconds([&] { (void)vesk::core::find_session(home, prefix); });
  fmt::print("find by the prefix {}: {:.4f} s\n", prefix, find);
  std::size_t length = 0;
  const double abbrev = seconds([&] { length = vesk::core::abbreviation(summaries); });
  fmt::print("abbreviation of {} ids: {} characters in {:.4f} s\n", summaries.size(), length, abbrev);

  // The `error_code` overload keeps a failed removal from throwing, so the exit status stays 0.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
