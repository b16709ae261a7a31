// Crash-safe writes of vesk's state files, and append-only opening of logs.
//
// Every state file (configuration, credentials, trust store, metadata, caches)
// goes through write_atomically: a reader sees either the old contents or the
// new, never a torn file. A symlink at the target is written through, so a
// file kept behind a link stays linked; one planted at a temporary name is
// refused, never followed. Transcripts and histories use AppendFile.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vesk::support {

struct FileError {
  std::string message;  // "could not write /x/y: Permission denied"
  std::error_code code;  // the OS reason, for callers that branch on it
};

// How the written file's mode is chosen.
enum class ModeRule {
  // Exactly `mode`, whatever the umask and whatever the replaced file had:
  // vesk's own state, and every secret (0600).
  exact,
  // A file the user keeps (.mcp.json, the trust store): a replaced regular
  // file keeps its mode, so one its owner narrowed stays narrowed; a new one
  // gets `mode` less the umask, as a plain create would make it.
  keep_or_umask,
};

struct AtomicWriteOptions {
  // Under ModeRule::exact set on the descriptor, so the umask does not change
  // it. 0600 for secrets.
  mode_t mode = 0644;
  ModeRule mode_rule = ModeRule::exact;
  // fsync the file before the rename and the directory after it. Only writers
  // whose loss on power failure is harmless (caches) turn this off.
  bool sync = true;
  // Create missing parent directories (each with parent_mode) before writing.
  bool create_parent = false;
  mode_t parent_mode = 0700;
  // Write at the end of a symlink found at the target, keeping the link. Off
  // for a store whose names something else chooses (the model): a link there
  // is not one of its entries and is replaced, never followed out of it.
  bool through_links = true;
};

// Writes `contents` to a fresh uniquely named file in the target's directory
// and renames it over `target`. On failure the temporary file is removed and
// the target is left as it was (a failure to sync the directory after the
// rename is still reported: the new contents may not survive a power cut).
// When `target` is a symlink, the file at the end of its chain of links is
// the one written (beside it, by the same rules), and the links stay; a chain
// that ends at nothing is refused with an ENOENT error naming where it ends.
std::expected<void, FileError> write_atomically(const std::filesystem::path& target,
                                                std::string_view contents,
                                                const AtomicWriteOptions& options = {});

// Removes the temporary files write_atomically left beside `target` (or
// beside the file its links lead to) when their writer died between naming
// one and the rename. A live writer's is never taken: each writer holds its
// own locked (support/pending_file.hpp), so any caller may sweep.
std::expected<void, FileError> remove_abandoned_temp_files(const std::filesystem::path& target);

// The same for every file of the directory `dir`: for a store of many files
// (memory entries, cached model lists) that clears what any writer left.
std::expected<void, FileError> remove_abandoned_temp_files_in(const std::filesystem::path& dir);

// Creates `dir` and its missing ancestors with `mode`; an existing directory
// (or a symlink to one) is accepted as it is.
std::expected<void, FileError> create_directories(const std::filesystem::path& dir,
                                                  mode_t mode = 0700);

struct AppendOptions {
  // Applied when the file is created; an existing file keeps its mode.
  mode_t mode = 0600;
  bool create_parent = false;
  mode_t parent_mode = 0700;
};

// A file opened for appending (O_APPEND, never through a symlink). Every
// append writes all of its bytes straight to the file, with no buffer of our
// own, so a line is in the file when append returns.
class AppendFile {
 public:
  static std::expected<AppendFile, FileError> open(const std::filesystem::path& path,
                                                   const AppendOptions& options = {});

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  std::expected<void, FileError> append(std::string_view bytes);
  // fsync: the appended bytes survive a power cut once this returns.
  std::expected<void, FileError> sync();

  const std::filesystem::path& path() const { return path_; }
  int native_handle() const { return fd_; }

 private:
  AppendFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

namespace detail {
// Chooses the temporary file's name from the target's file name and the
// attempt number (0, 1, ...); a name that already exists is skipped. Tests
// pass their own to plant files where the writer will look.
using TempNamer = std::function<std::string(std::string_view file_name, int attempt)>;

std::expected<void, FileError> write_atomically(const std::filesystem::path& target,
                                                std::string_view contents,
                                                const AtomicWriteOptions& options,
                                                const TempNamer& namer);

// The write beneath write_atomically, for writers that hold the directory
// open already: a fresh file in `dir_fd`, given `mode` by `rule`, synced when
// `sync` says so, renamed over `name`. The directory itself is not synced.
// `target` names the file in messages.
std::expected<void, FileError> replace_in_directory(int dir_fd, const std::string& name,
                                                    const std::filesystem::path& target, std::string_view contents,
                                                    mode_t mode, ModeRule rule, bool sync, const TempNamer& namer);

// The temporary name write_atomically uses.
std::string default_temp_name(std::string_view file_name, int attempt);

// "could not write /x/y: Permission denied", as an error value. Takes its
// pieces as views so that nothing is formatted (and errno perhaps
// clobbered) before errno is read.
std::unexpected<FileError> file_error(std::string_view what, const std::filesystem::path& path, int err);
}  // namespace detail

}  // namespace vesk::support
