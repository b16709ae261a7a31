/*
 * Splits a relative path into components, refusing absolute paths and any "..", then walks them
 * one openat at a time from the base's descriptor. write_below opens or creates the parent chain
 * this way, hands that descriptor to replace_in_directory, then syncs the directory. read_below
 * opens the parent without creating anything and takes only a regular file.
 */
#include "support/file_below.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/fd_io.hpp"

namespace vesk::support {

namespace fs = std::filesystem;

namespace {

// The components of a relative path; none of them may climb.
std::optional<std::vector<std::string>> components(const fs::path& relative) {
  if (relative.is_absolute()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : relative) {
    const std::string& s = part.native();
    // Empty parts (from a trailing slash) and "." add nothing. An empty path yields no parts,
    // which open_dir_below takes as the base itself and the writer and reader refuse.
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::expected<UniqueFd, FileError> open_dir_below(const fs::path& base, const fs::path& relative, bool create,
                                                  const BelowOptions& options) {
  const auto parts = components(relative);
  if (!parts) return detail::file_error("could not open", base / relative, EINVAL);
  if (create) {
    // Only the base is made through create_directories, so links above and at the base are
    // followed. Each level below it is made by mkdirat on its parent's descriptor.
    if (auto made = create_directories(base, options.dir_mode); !made) return std::unexpected(made.error());
  }
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return detail::file_error("could not open", base, errno);
  fs::path reached = base;
  for (const auto& name : *parts) {
    reached /= name;
    // EEXIST is not an error here, because the openat that follows decides whether what is there
    // is a directory and not a link.
    if (create && ::mkdirat(dir.get(), name.c_str(), options.dir_mode) != 0 && errno != EEXIST) {
      return detail::file_error("could not create", reached, errno);
    }
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int err = errno;
      // The system calls a link here "not a directory"; say what it is.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return detail::file_error("could not open", reached, err);
    }
    dir = std::move(next);
  }
  return dir;
}

std::expected<void, FileError> write_below(const fs::path& base, const fs::path& relative, std::string_view contents,
                                           const BelowOptions& options) {
  const fs::path target = base / relative;
  const auto parts = components(relative);
  if (!parts || parts->empty()) return detail::file_error("could not write", target, EINVAL);
  const std::string name = parts->back();
  fs::path parent;
  // The parent is every part but the last, so for "session/plan.md" it is "session" and the name
  // is "plan.md".
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) parent /= (*parts)[i];
  auto dir = open_dir_below(base, parent, true, options);
  if (!dir) return std::unexpected(dir.error());

  if (auto replaced = detail::replace_in_directory(dir->get(), name, target, contents, options.file_mode,
                                                  ModeRule::exact, true, detail::default_temp_name);
      !replaced) {
    return replaced;
  }
  // EINVAL, which fsync gives for a descriptor that does not support syncing, is not taken as
  // failure, since the replacement is already done by then.
  if (const int err = fsync_retrying(dir->get()); err != 0 && err != EINVAL) {
    return detail::file_error("could not sync the directory of", target, err);
  }
  return {};
}

std::optional<std::string> read_below(const fs::path& base, const fs::path& relative) {
  const auto parts = components(relative);
  if (!parts || parts->empty()) return std::nullopt;
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) parent /= (*parts)[i];
  auto dir = open_dir_below(base, parent, false);
  if (!dir) return std::nullopt;
  // O_NONBLOCK: a FIFO named like the file must not hang the reader.
  UniqueFd fd(::openat(dir->get(), parts->back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so what is read is what was checked. A directory or FIFO
  // opened under the name gives none.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_to_end(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace vesk::support
