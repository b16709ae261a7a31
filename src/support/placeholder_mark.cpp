/*
 * Tells a placeholder from anyone's own entry in two steps: the mode bits must carry the mark for
 * a directory or a regular file, and then the open entry must be blank, meaning an empty
 * directory, or a file of zero bytes or of exactly its expected content. is_placeholder runs both
 * steps on a path without following a final link.
 */
#include "support/placeholder_mark.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/directory_listing.hpp"
#include "support/entry_status.hpp"
#include "support/unique_fd.hpp"

namespace vesk::support {

namespace {

// None when the directory cannot be listed; any entry other than "." and ".." makes it not empty.
std::optional<bool> dir_empty(int fd) {
  const DirectoryListing dir = list_directory_at(fd, ".");
  if (!dir) return std::nullopt;
  while (const dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return false;
  }
  return true;
}

}  // namespace

bool has_placeholder_mark(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return (st.st_mode & 07777) == kPlaceholderDirMark;
  return S_ISREG(st.st_mode) && (st.st_mode & 07777) == kPlaceholderFileMark;
}

std::string_view placeholder_content(std::string_view file_name) { return file_name == "commondir" ? ".\n" : ""; }

std::optional<bool> placeholder_blank(int fd, const struct stat& st, std::string_view content) {
  if (S_ISDIR(st.st_mode)) return dir_empty(fd);
  if (st.st_size == 0) return true;
  // A size that differs from the expected content's rules it out without a read; a "commondir"
  // must hold exactly two bytes.
  if (static_cast<std::size_t>(st.st_size) != content.size()) return false;
  std::string held(content.size(), '\0');
  // A short or failed read counts as not blank, the same as differing bytes.
  return ::pread(fd, held.data(), held.size(), 0) == static_cast<ssize_t>(held.size()) && held == content;
}

bool is_placeholder(const std::filesystem::path& path) {
  const auto st = entry_status(path);
  if (!st || !has_placeholder_mark(*st)) return false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  return fd && placeholder_blank(fd.get(), *st, placeholder_content(path.filename().native())).value_or(false);
}

}  // namespace vesk::support
