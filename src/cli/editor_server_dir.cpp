/*
 * Makes or checks the editor-servers directory under vesk's home, returning its path only when it
 * is a real directory owned by the effective user with mode 0500.
 */
#include "cli/editor_server_dir.hpp"
#include "support/entry_status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vesk::cli {

std::expected<std::filesystem::path, std::string> editor_server_dir(const std::filesystem::path& vesk_home) {
  const std::filesystem::path dir = vesk_home / "editor-servers";
  std::error_code ec;
  // Any error here is ignored; the mkdir below reports failure if the home cannot be made.
  std::filesystem::create_directories(vesk_home, ec);
  // An existing entry is accepted here and checked below.
  if (::mkdir(dir.c_str(), 0500) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot make {}: {}", dir.string(), std::strerror(errno)));
  }
  // lstat: a link put in its place must not move the servers elsewhere.
  const auto there = support::entry_status(dir);
  if (!there) return std::unexpected(fmt::format("cannot read {}: {}", dir.string(), std::strerror(there.error())));
  const struct stat& st = *there;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} is not a directory of yours", dir.string()));
  }
  // chmod runs only when the permission bits differ, so a directory left at 0700 is narrowed back
  // to 0500.
  if ((st.st_mode & 07777) != 0500 && ::chmod(dir.c_str(), 0500) != 0) {
    return std::unexpected(fmt::format("cannot make {} read-only: {}", dir.string(), std::strerror(errno)));
  }
  return dir;
}

}  // namespace vesk::cli
