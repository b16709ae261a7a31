#include "sandbox/config_includes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include "sandbox/content_pieces.hpp"
#include "sandbox/git_setting_collector.hpp"
#include "support/file_stamp.hpp"
#include "support/unique_fd.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

// git's own bound on includes within includes.
constexpr int kMostIncludeDepth = 10;

bool names_an_include(const GitSetting& s) {
  return s.has_value && !s.value_cut && s.name == "path" &&
         ((s.section == "include" && !s.has_subsection) || (s.section == "includeif" && s.has_subsection));
}

// Where git looks for the file an include names from `config`.
std::optional<fs::path> include_target(std::string_view value, const fs::path& config,
                                       const std::optional<std::string>& home) {
  if (value.empty()) return std::nullopt;
  if (value.starts_with("~/")) {
    if (!home || home->empty()) return std::nullopt;
    return fs::path(*home) / value.substr(2);
  }
  // Another user's home ("~name/") is theirs to keep.
  if (value.starts_with('~')) return std::nullopt;
  return (config.parent_path() / value).lexically_normal();
}

// A file as it was looked at: what a later look compares with.
struct LookedConfig {
  fs::path path;
  bool there = false;
  support::FileStamp stamp;
};

bool config_unchanged(const LookedConfig& was) {
  struct stat now {};
  const bool there = ::stat(was.path.c_str(), &now) == 0;
  if (there != was.there) return false;
  return !there || was.stamp.holds(now);
}

// The values of the include settings of the file at `config`, from its first
// kMostConfigBytesRead bytes; what was looked at is added to `looked`.
std::vector<std::string> include_values(const fs::path& config, std::vector<LookedConfig>& looked) {
  std::vector<std::string> out;
  support::UniqueFd fd(::open(config.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  const bool there = fd && ::fstat(fd.get(), &st) == 0;
  looked.push_back({config, there, there ? support::FileStamp(st) : support::FileStamp()});
  if (!there || !S_ISREG(st.st_mode)) return out;
  FilePieces file(fd.get());
  std::size_t read = 0;
  for_each_git_setting(
      [&]() -> std::string_view {
        if (read >= kMostConfigBytesRead) return {};
        std::string_view piece = file.next();
        piece = piece.substr(0, kMostConfigBytesRead - read);
        read += piece.size();
        return piece;
      },
      [&](const GitSetting& s) {
        if (names_an_include(s)) out.push_back(s.value);
      });
  return out;
}

void add_included(const fs::path& config, const std::optional<std::string>& home, int depth,
                  std::vector<IncludedFile>& found, std::vector<LookedConfig>& looked) {
  if (depth >= kMostIncludeDepth) return;
  for (const auto& value : include_values(config, looked)) {
    auto target = include_target(value, config, home);
    if (!target) continue;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(*target, ec);
    if (ec) resolved = *target;
    bool seen = false;
    for (const auto& f : found) seen = seen || f.path == resolved;
    if (seen) continue;
    found.push_back({resolved, *target});
    add_included(resolved, home, depth + 1, found, looked);
  }
}

// What each configuration was last found to include, with the files read to
// find it; a launch may come from any thread.
struct RememberedIncludes {
  std::optional<std::string> home;
  std::vector<LookedConfig> looked;
  std::vector<IncludedFile> found;
};
std::mutex remembered_includes_mutex;
std::map<fs::path, RememberedIncludes> remembered_includes;

}  // namespace

std::vector<IncludedFile> included_config_files(const fs::path& config, const std::optional<std::string>& home) {
  {
    const std::lock_guard lock(remembered_includes_mutex);
    const auto at = remembered_includes.find(config);
    if (at != remembered_includes.end() && at->second.home == home &&
        std::all_of(at->second.looked.begin(), at->second.looked.end(), config_unchanged)) {
      return at->second.found;
    }
  }
  RememberedIncludes now{home, {}, {}};
  add_included(config, home, 0, now.found, now.looked);
  const std::lock_guard lock(remembered_includes_mutex);
  remembered_includes.insert_or_assign(config, now);
  return now.found;
}

}  // namespace vesk::sandbox
