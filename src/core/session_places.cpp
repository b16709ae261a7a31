#include "core/session_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "config/resolve.hpp"
#include "core/project_dir_name.hpp"
#include "core/store.hpp"
#include "support/atomic_file.hpp"
#include "support/directory_listing.hpp"

namespace vesk::core {

namespace fs = std::filesystem;

namespace {

// In a project directory: a session whose commands may write has run here;
// the directory was made by a session whose commands could not, and every
// session since has said whether its commands may.
constexpr const char* kMayWrite = "commands-may-write";
constexpr const char* kMadeReadOnly = "made-read-only";

bool entry_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The workspace a session in `dir` worked in, as vesk finds it at start;
// the directory itself when it is gone.
fs::path workspace_of(const std::string& dir) {
  if (auto root = config::resolve_workspace_root(dir)) return fs::path(root->str());
  return fs::path(dir);
}

}  // namespace

bool SessionPlace::commands_may_have_written() const {
  // What cannot be looked at counts: a lost answer must not free a place.
  return std::any_of(records.begin(), records.end(), [](const fs::path& project) {
    return entry_at(project / kMayWrite) || !entry_at(project / kMadeReadOnly);
  });
}

std::expected<void, std::error_code> record_session_mode(const fs::path& project, bool commands_write, bool made) {
  // Only the session that made the directory may say no session before it
  // wrote: any other may come after one that did, or after records that
  // never said.
  if (!commands_write && !made) return {};
  const fs::path marker = project / (commands_write ? kMayWrite : kMadeReadOnly);
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  ::close(fd);
  return {};
}

std::expected<void, std::error_code> record_session_moved_to(const paths::AbsPath& home, const paths::AbsPath& cwd) {
  const paths::AbsPath project = project_dir(home, cwd);
  const bool made = !entry_at(project.str());
  if (auto created = support::create_directories(project.str(), 0700); !created) {
    return std::unexpected(created.error().code);
  }
  return record_session_mode(project.str(), true, made);
}

std::expected<std::vector<SessionPlace>, std::string> SessionPlaces::directories() const {
  const paths::AbsPath dir = sessions_dir(home_);
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<SessionPlace>{};
    return std::unexpected(fmt::format("cannot read {}: {}", dir.str(), std::generic_category().message(errno)));
  }
  if (seen_.holds(st)) return read_;
  const support::FileStamp now(st);

  const support::DirectoryListing listing = support::list_directory(dir.c_str());
  if (!listing) {
    return std::unexpected(fmt::format("cannot read {}: {}", dir.str(), std::generic_category().message(errno)));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == limit_) {
      read_ = std::unexpected(fmt::format("{} holds more than {} project directories", dir.str(), limit_));
      seen_ = now;
      return read_;
    }
    names.emplace_back(name);
  }
  // One place a workspace, with the records of every directory in it.
  std::map<fs::path, std::vector<fs::path>> records;
  for (const auto& name : names) {
    if (auto place = project_dir_place(name)) records[workspace_of(*place)].push_back(fs::path(dir.str()) / name);
  }
  std::vector<SessionPlace> places;
  for (auto& [workspace, kept] : records) {
    std::sort(kept.begin(), kept.end());
    places.push_back({workspace, std::move(kept)});
  }
  read_ = std::move(places);
  seen_ = now;
  return read_;
}

}  // namespace vesk::core
