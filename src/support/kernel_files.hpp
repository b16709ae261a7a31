// How vesk's in-process readers (read_file, grep, list_dir, the directory
// walk behind them and the "@" file finder) open what they read. They never
// read the files through which the kernel shows processes and itself (/proc,
// /sys and their kin), nor devices: those hold vesk's own environment and
// memory and other processes' secrets, a device can act as it is opened, and
// some of them never end. The sandbox hides none of this from the process
// itself, so the readers judge what they really opened, never the words of
// a path: a link in the workspace, /dev/fd/N or ".." reach the same files.
//
//   auto fd = open_regular(AT_FDCWD, path.c_str(), true);
//   if (!fd && fd.error().refusal) refuse with fd.error().message();
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "support/unique_fd.hpp"

namespace vesk::support {

enum class ReadRefusal : std::uint8_t {
  kernel_file,  // on a process or kernel file system, or reached through one of /proc's magic links
  device,       // a character or block device
  not_regular,  // a pipe, a socket: nothing to read, and a read could wait for ever
};

struct ReadOpenError {
  std::optional<ReadRefusal> refusal;  // none: the system's error below
  int error = 0;

  // "a process or kernel file; vesk does not read those", ..., or the system's text.
  std::string message() const;
};

// Whether the file system holding `fd` (an O_PATH descriptor will do) is one
// through which the kernel shows processes or itself: proc, sysfs, debugfs,
// tracefs, securityfs, cgroup, bpf, devpts and the like.
bool on_kernel_file_system(int fd);

// An O_PATH descriptor of what `path` (relative to `dir_fd`, or AT_FDCWD)
// names, looked at without opening it for reading. Refused as kernel_file
// when it lies on a kernel file system or the way to it passes through a
// magic link (/proc/<pid>/fd/N, …/root, …/cwd, /dev/stdin), as device for a
// device. With `follow_final` false a symbolic link in the last component
// fails with ELOOP.
std::expected<UniqueFd, ReadOpenError> look_at(int dir_fd, const char* path, bool follow_final);

// A regular file opened for reading, judged as look_at judges and then
// reopened from what was judged, so nothing swapped in meanwhile is opened: a
// device or pipe is never opened for reading at all. A pipe or socket is
// refused as not_regular; a directory fails with EISDIR.
std::expected<UniqueFd, ReadOpenError> open_regular(int dir_fd, const char* path, bool follow_final);

// A regular file at `relative` below the directory `dir_fd`, for walks,
// which found it without following links: the way there must pass through
// no symbolic link at all, so nothing swapped in since the walk looked leads
// elsewhere. Cheaper than open_regular by a reopen, it opens the file
// directly (without blocking) and judges it after: only a device node moved
// into the tree itself in that instant would be opened, never read.
std::expected<UniqueFd, ReadOpenError> open_regular_below(int dir_fd, const char* relative);

// A directory opened for listing; something else fails with ENOTDIR.
// Refused as kernel_file as look_at refuses.
std::expected<UniqueFd, ReadOpenError> open_directory(int dir_fd, const char* path, bool follow_final);

}  // namespace vesk::support
