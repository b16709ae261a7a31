// Lock files that appeared beside protected files during a run. git makes
// `<file>.lock` when it replaces such a file, and a confined command can make
// one too (the directory stays writable for git's objects and refs); left
// there, it keeps the person's git from changing the file ("could not lock
// config file"). Made inside or outside, a lock is no replace of the file, so
// it stops nothing; once the run is over, the watcher removes one that is
// still there, still the same entry, and held open by no process: whoever
// made it is not using it. A git of the person's at work holds its lock open.
// A command may make the name anything (a link, a directory, a fifo): it is
// removed as what it is, never followed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <optional>
#include <vector>

namespace vesk::sandbox {

struct SeenLock {
  std::filesystem::path path;
  dev_t dev;
  ino_t ino;
  bool directory = false;
};

// The lock at `path` as it is now, if one is there.
std::optional<SeenLock> seen_lock(const std::filesystem::path& path);

// Removes each of `locks` that is still the entry seen and that no process
// has open; gives the ones that should have gone and could not, each with
// why and the command that removes it, so that the person learns of a lock
// that will stop their git and how to clear it.
std::vector<std::string> remove_left_locks(const std::vector<SeenLock>& locks);

}  // namespace vesk::sandbox
