/*
 * Decides whether a path or open descriptor is one of the program's own secret files. find
 * resolves each given directory, records its real path, device and name test, and collects the
 * device and inode of each matching regular file already there; the covers checks match first by
 * that identity, then by whether the real location lies directly in a recorded directory under a
 * matching name.
 */
#include "support/own_secrets.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/directory_listing.hpp"

namespace vesk::support {

namespace {

// realpath with a null buffer allocates the result, freed here after copying; failure gives none.
std::optional<std::string> real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// Splits at the last slash: "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and a name with no
// slash gets an empty parent.
std::pair<std::string_view, std::string_view> split_parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

OwnSecrets OwnSecrets::find(const std::vector<SecretPlace>& places) {
  OwnSecrets out;
  for (const auto& [dir, holds] : places) {
    // Every name test is kept, even for a directory that does not resolve, so may_be_secret_name
    // still checks it.
    out.names_.push_back(holds);
    auto real = real_path(dir);
    struct stat st {};
    if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.places_.push_back(Place{.dir = *real, .dev = st.st_dev, .holds = holds});
    const DirectoryListing listing = list_directory(real->c_str());
    if (!listing) continue;
    while (const dirent* entry = ::readdir(listing.get())) {
      if (!holds(entry->d_name)) continue;
      // Followed: a secret kept elsewhere and linked in is covered where it lies.
      struct stat file {};
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &file, 0) == 0 && S_ISREG(file.st_mode)) {
        out.files_.emplace_back(file.st_dev, file.st_ino);
      }
    }
  }
  return out;
}

bool OwnSecrets::may_be_secret_name(std::string_view name) const {
  return std::any_of(names_.begin(), names_.end(), [&](auto holds) { return holds(name); });
}

bool OwnSecrets::at_place(std::string_view canonical) const {
  const auto [parent, name] = split_parent(canonical);
  return std::any_of(places_.begin(), places_.end(),
                     [&](const Place& p) { return parent == p.dir && p.holds(name); });
}

bool OwnSecrets::is_found(dev_t dev, ino_t ino) const {
  return std::find(files_.begin(), files_.end(), std::pair{dev, ino}) != files_.end();
}

bool OwnSecrets::covers_path(const std::string& path) const {
  // With no recorded directory nothing is covered; files_ is only filled from recorded
  // directories.
  if (places_.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (is_found(st.st_dev, st.st_ino)) return true;
  auto real = real_path(path);
  return real && at_place(*real);
}

bool OwnSecrets::covers_open(int fd) const {
  if (places_.empty()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (is_found(st.st_dev, st.st_ino)) return true;
  // A secret written after `find` looked (a sign-in replaces its file whole)
  // is known only by where it lies; no place on another device can hold it.
  if (std::none_of(places_.begin(), places_.end(), [&](const Place& p) { return p.dev == st.st_dev; })) return false;
  // readlink gives the descriptor's current path without a terminator, so n bounds it; a result
  // that fills the buffer may be cut short.
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link);
  // Not knowing where it lies is no proof that it is not a secret.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof link) return true;
  return at_place(std::string_view(link, static_cast<std::size_t>(n)));
}

}  // namespace vesk::support
