#include "core/session_places.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "config/resolve.hpp"
#include "core/store.hpp"
#include "support/hex.hpp"

namespace vesk::core {

namespace fs = std::filesystem;

namespace {

// The length of "~" and the hash that end a name cut short.
constexpr std::size_t kCutTail = 17;
// A cut name keeps at least this much of its head (project_dir_name).
constexpr std::size_t kShortestCut = 253;

bool cut_short(std::string_view name) {
  if (name.size() < kShortestCut || name[name.size() - kCutTail] != '~') return false;
  const std::string_view hash = name.substr(name.size() - kCutTail + 1);
  return std::all_of(hash.begin(), hash.end(), support::hex::is_lower_digit);
}

// The bytes a name's %XX escapes stand for; none for a broken escape.
std::optional<std::string> unescaped(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out += name[i];
      continue;
    }
    if (i + 2 >= name.size()) return std::nullopt;
    auto byte = support::hex::decode(name.substr(i + 1, 2));
    if (!byte) return std::nullopt;
    out += *byte;
    i += 2;
  }
  return out;
}

// The workspace a session in `dir` worked in, as vesk finds it at start;
// the directory itself when it is gone.
fs::path workspace_of(const std::string& dir) {
  if (auto root = config::resolve_workspace_root(dir)) return fs::path(root->str());
  return fs::path(dir);
}

}  // namespace

std::optional<std::string> project_dir_place(std::string_view name) {
  const bool cut = cut_short(name);
  auto dir = unescaped(cut ? name.substr(0, name.size() - kCutTail) : name);
  if (!dir || !dir->starts_with('/')) return std::nullopt;
  // The head may end inside a name: what it holds whole is the directory
  // above its last piece.
  if (cut) dir->resize(std::max<std::size_t>(dir->find_last_of('/'), 1));
  return dir;
}

std::expected<std::vector<fs::path>, std::string> SessionPlaces::directories() const {
  const paths::AbsPath dir = sessions_dir(home_);
  std::lock_guard lock(mutex_);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<fs::path>{};
    return std::unexpected(fmt::format("cannot read {}: {}", dir.str(), std::generic_category().message(errno)));
  }
  if (seen_.holds(st)) return read_;
  const support::FileStamp now(st);

  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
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
  std::vector<fs::path> places;
  for (const auto& name : names) {
    if (auto place = project_dir_place(name)) places.push_back(workspace_of(*place));
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  read_ = std::move(places);
  seen_ = now;
  return read_;
}

}  // namespace vesk::core
