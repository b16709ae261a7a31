// A file being made to replace another, for every writer that renames a new
// file over an old one (vesk's state files, the user's files the tools
// write). It is written while it has no name at all (O_TMPFILE) wherever the
// file system allows, and given one only once whole, just before the rename
// that puts it in place, so a writer killed while writing leaves nothing
// behind. Its writer holds an flock on it for as long as it is open: a sweep
// (remove_abandoned_files) takes away only the named files no one holds,
// which are those whose writer died between naming and renaming, or that a
// file system without O_TMPFILE made us name from the start.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/unique_fd.hpp"

namespace vesk::support {

// Chooses a fresh name for the file from the attempt number (0, 1, ...); a
// name that exists already is skipped.
using PendingNamer = std::function<std::string(int attempt)>;

class PendingFile {
 public:
  // A new, empty file in the directory `dir_fd` (held open by the file, so
  // the name it takes later lands in that same directory), open for writing
  // with `mode` less the umask, and locked. Named by `namer` at once only
  // where the file system cannot make an unnamed one; never through a link
  // and never a file that was there before. The error is errno.
  static std::expected<PendingFile, int> create(int dir_fd, mode_t mode, const PendingNamer& namer);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the name it still has, then closes it (and so drops the lock).
  ~PendingFile();

  int fd() const { return fd_.get(); }
  int dir_fd() const { return dir_.get(); }

  // Its name in the directory, giving it one from `namer` if it has none yet.
  std::expected<std::string, int> name(const PendingNamer& namer);
  // Renames it over `target` in its directory (only where `target` is free
  // when `replace` is false). The name it had is then the target's, and
  // nothing is removed when it goes.
  std::expected<void, int> rename_over(const std::string& target, bool replace, const PendingNamer& namer);

 private:
  // The way where the file system has no unnamed files: named at once.
  static std::expected<PendingFile, int> create_named(UniqueFd dir, mode_t mode, const PendingNamer& namer);
  friend std::expected<PendingFile, int> create_named_for_tests(int dir_fd, mode_t mode, const PendingNamer& namer);

  PendingFile(UniqueFd dir, UniqueFd fd, std::optional<std::string> name)
      : dir_(std::move(dir)), fd_(std::move(fd)), name_(std::move(name)) {}
  void discard() noexcept;

  UniqueFd dir_;
  UniqueFd fd_;
  std::optional<std::string> name_;
};

// PendingFile::create as it goes on a file system without O_TMPFILE, for the
// tests of that way.
std::expected<PendingFile, int> create_named_for_tests(int dir_fd, mode_t mode, const PendingNamer& namer);

// Removes from `dir_fd` each entry that `is_pending(name)` picks and that no
// live writer holds: a regular file nobody has locked. A file that cannot be
// opened to tell is left alone. The error is errno of reading the directory.
std::expected<void, int> remove_abandoned_files(int dir_fd, const std::function<bool(std::string_view)>& is_pending);

// renameat2 with RENAME_NOREPLACE, or a check-then-rename where the file
// system does not offer it. Gives 0 or errno.
int rename_without_replacing(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace vesk::support
