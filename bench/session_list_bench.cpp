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

namespace fs = std::filesystem;

namespace {

constexpr int kSessions = 5000;

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_small(const fs::path& path, const std::string& contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, contents.data(), contents.size()) < 0) std::perror(path.c_str());
  if (fd >= 0) ::close(fd);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "vesk-list-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const auto home = *vesk::paths::AbsPath::from_bytes(root.string());

  // Written directly, not through the recorder: three lines per session, ten projects.
  const double made = seconds([&] {
    for (int i = 0; i < kSessions; ++i) {
      const auto cwd = *vesk::paths::AbsPath::from_bytes(fmt::format("/work/project{}", i % 10));
      const auto id = vesk::protocol::SessionId::new_v7();
      const fs::path dir = vesk::core::session_dir(home, cwd, id).str();
      fs::create_directories(dir);
      const auto turn = vesk::protocol::TurnId::new_v7();
      write_small(dir / vesk::core::kRolloutFileName,
                  fmt::format(R"({{"at":"2026-12-12T07:43:11+00:00","kind":"session_start","cwd":"{}","provider":"p","model":"m"}})"
                              "\n"
                              R"({{"at":"2026-12-12T07:43:12+00:00","kind":"turn_start","turn":"{}","input":{{"role":"user","content":[{{"type":"text","text":"prompt number {}"}}]}}}})"
                              "\n"
                              R"({{"at":"2026-12-12T07:43:13+00:00","kind":"turn_end","turn":"{}","stop_reason":"end_turn","usage":{{"input_tokens":10,"output_tokens":2,"cached_input_tokens":0,"reasoning_tokens":0}}}})"
                              "\n",
                              cwd.str(), turn.to_string(), i, turn.to_string()));
    }
  });
  fmt::print("generated {} sessions in {:.2f} s\n", kSessions, made);

  std::size_t listed = 0;
  const double cold = seconds([&] { listed = vesk::core::list_recent(home, kSessions)->size(); });
  fmt::print("list, no meta.json yet: {} sessions in {:.3f} s ({:.1f} us/session)\n", listed, cold,
             cold / listed * 1e6);
  std::vector<vesk::core::SessionSummary> summaries;
  const double warm = seconds([&] { summaries = *vesk::core::list_recent(home, kSessions); });
  fmt::print("list, meta.json current: {} sessions in {:.3f} s ({:.1f} us/session)\n", summaries.size(), warm,
             warm / summaries.size() * 1e6);
  const double recent = seconds([&] { listed = vesk::core::list_recent(home, 20)->size(); });
  fmt::print("list the 20 most recent: {:.4f} s\n", recent);
  const double discover = seconds([&] { listed = vesk::core::log_paths(home)->size(); });
  fmt::print("discovery alone: {} sessions in {:.3f} s\n", listed, discover);
  const std::string prefix = summaries[kSessions / 2].id.to_string().substr(0, 13);
  const double find = seconds([&] { (void)vesk::core::find_session(home, prefix); });
  fmt::print("find by the prefix {}: {:.4f} s\n", prefix, find);
  std::size_t length = 0;
  const double abbrev = seconds([&] { length = vesk::core::abbreviation(summaries); });
  fmt::print("abbreviation of {} ids: {} characters in {:.4f} s\n", summaries.size(), length, abbrev);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
