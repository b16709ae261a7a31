// What the protected entries of one run held when it began, to tell the
// person what changed in them when the run is stopped because one was
// replaced from outside. A rename over a protected file detaches the
// sandbox's read-only mount on it at once, and a command that keeps trying
// can write to the new file in the moment before the stop lands; nothing an
// ordinary user may do holds that moment shut. So what it may have let in
// is shown, file by file, before the person's next git runs it.
//
// Recorded by the launcher before the command is let go, compared by the
// watcher once no process of the sandbox is left. A file is kept up to
// kMostShownBytes; a directory one level deep, its files likewise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::sandbox {

class ProtectedContent {
 public:
  static constexpr std::size_t kMostShownBytes = 64 * 1024;

  // Reads `paths` as they are now; one that is missing is recorded as such.
  static ProtectedContent record(const std::vector<std::filesystem::path>& paths);

  // What differs now from the record, as lines for the person: for each
  // changed file a line naming it (relative to `base` when below it), then
  // its added lines ("+") and removed lines ("-"). Empty when nothing did.
  std::string changes(const std::filesystem::path& base) const;

 private:
  struct File {
    std::filesystem::path path;
    bool present = false;
    bool too_large = false;       // larger than kMostShownBytes, or not a regular file
    std::string text;             // when present and not too large
    struct timespec mtime = {};   // with the size, tells a large one changed
    off_t size = 0;
    ino_t ino = 0;
  };

  static File read(const std::filesystem::path& path);
  static std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir);
  static bool same(const File& a, const File& b);
  // Every recorded file, and each file that has appeared in a recorded
  // directory since, as they are now.
  std::vector<File> read_again() const;
  const File* recorded(const std::filesystem::path& path) const;

  std::vector<File> files_;
  std::vector<std::filesystem::path> dirs_;  // where a file may appear
};

}  // namespace vesk::sandbox
