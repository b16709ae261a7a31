#include "git/git_repository_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "git/git_config.hpp"
#include "support/entry_status.hpp"
#include "support/hex.hpp"
#include "support/small_file.hpp"

namespace vesk::git {

namespace {

namespace fs = std::filesystem;

// Far above any configuration a person writes by hand.
constexpr std::size_t kLargestSettingsFile = std::size_t{1} << 20;

// Inherited variables that tell git where the repository, its work tree or
// its objects are, or how far to look for them: with one of them git may
// read its settings from elsewhere than the walk below finds.
bool environment_leaves_discovery_alone() {
  static constexpr std::array<std::string_view, 8> kMoving = {"GIT_DIR",
                                                              "GIT_WORK_TREE",
                                                              "GIT_COMMON_DIR",
                                                              "GIT_OBJECT_DIRECTORY",
                                                              "GIT_CEILING_DIRECTORIES",
                                                              "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                                                              "GIT_IMPLICIT_WORK_TREE",
                                                              "GIT_NAMESPACE"};
  return std::ranges::none_of(kMoving,
                              [](std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; });
}

// Whether a configuration file is one git reads one way only and none of its
// sections names a filter or includes another file.
bool settings_name_no_filter(std::string_view text) {
  const GitConfig config = read_git_config(text);
  return config.plain && std::ranges::none_of(config.sections, [](const GitConfigSection& section) {
           return section.name == "filter" || section.name == "include" || section.name == "includeif";
         });
}

bool surely_absent(const fs::path& path) {
  const auto there = support::entry_status(path);
  return !there && there.error() == ENOENT;
}

// An absent file sets nothing; one that cannot be read could set anything.
bool file_names_no_filter(const fs::path& path) {
  if (const auto there = support::entry_status(path); !there) return there.error() == ENOENT;
  const auto text = support::read_small_file(path, kLargestSettingsFile);
  return text && settings_name_no_filter(*text);
}

// What git asks of a directory before it takes it for a repository: objects
// and refs it can enter, and a HEAD naming a ref or holding an object id.
bool git_takes_for_a_repository(const fs::path& dir) {
  if (::access((dir / "objects").c_str(), X_OK) != 0 || ::access((dir / "refs").c_str(), X_OK) != 0) return false;
  const auto head = support::read_small_file(dir / "HEAD", 4096);
  if (!head) return false;
  std::string_view text = *head;
  if (text.starts_with("ref:")) {
    text.remove_prefix(4);
    while (!text.empty() && std::string_view(" \t\v\f\r\n").contains(text.front())) text.remove_prefix(1);
    return text.starts_with("refs/");
  }
  const auto digits = std::ranges::find_if_not(text, support::hex::is_digit) - text.begin();
  return digits >= 40;
}

}  // namespace

bool repository_names_no_filter(const fs::path& start) {
  if (!environment_leaves_discovery_alone()) return false;
  std::error_code ec;
  fs::path dir = fs::canonical(start.empty() ? fs::current_path(ec) : start, ec);
  if (ec) return false;
  // The walk git makes: at each directory its `.git`, else the directory
  // itself as a bare repository, then the parent.
  for (;;) {
    const fs::path dot_git = dir / ".git";
    const auto dot_git_status = support::entry_status(dot_git);
    if (dot_git_status) {
      // A file or a link names a repository elsewhere; a common directory
      // holds its configuration elsewhere.
      if (!S_ISDIR(dot_git_status->st_mode) || !git_takes_for_a_repository(dot_git)) return false;
      if (!surely_absent(dot_git / "commondir")) return false;
      return file_names_no_filter(dot_git / "config") && file_names_no_filter(dot_git / "config.worktree");
    }
    if (dot_git_status.error() != ENOENT) return false;
    if (!surely_absent(dir / "HEAD")) return false;
    if (dir == dir.root_path()) return false;
    dir = dir.parent_path();
  }
}

}  // namespace vesk::git
