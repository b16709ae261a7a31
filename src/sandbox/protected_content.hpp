// What the protected entries of one run held when it began, to tell the
// person what changed in them when the run is stopped because one was
// replaced from outside. A rename over a protected file detaches the
// sandbox's read-only mount on it at once, and a command that keeps trying
// can write to the new file in the moment before the stop lands; nothing an
// ordinary user may do holds that moment shut. So what it may have let in
// is shown, file by file, before the person's next git runs it.
//
// Recorded by the launcher before the command is let go, compared by the
// watcher once no process of the sandbox is left. A file up to
// kMostKeptBytes is kept whole, so that lines taken away can be shown too;
// a larger one as a digest of each line, so that every line that is new is
// still found, whatever the file's size. A directory is looked at one level
// deep, its files likewise. What is shown of a line is escaped: the file's
// text is anyone's, and must not pass for vesk's own words or move the cursor.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::sandbox {

class ProtectedContent {
 public:
  static constexpr std::size_t kMostKeptBytes = 64 * 1024;
  // Past this many lines a file is told as changed without its lines: its
  // digests would cost the launcher more memory than a run may take.
  static constexpr std::size_t kMostDigestedLines = 1 << 20;

  // Reads `paths` as they are now; one that is missing is recorded as such.
  static ProtectedContent record(const std::vector<std::filesystem::path>& paths);

  // What differs now from the record, as lines for the person: for each
  // changed file a line naming it (relative to `base` when below it), then
  // its added lines ("+") and removed lines ("-"). Empty when nothing did.
  std::string changes(const std::filesystem::path& base) const;

  using LineDigest = std::array<std::uint8_t, 16>;

 private:
  enum class Kind { absent, regular, other };
  struct File {
    std::filesystem::path path;
    Kind kind = Kind::absent;
    std::string what;               // other: what it is ("a symbolic link to …")
    bool kept = false;              // regular: `text` holds it whole
    std::string text;               // when kept
    std::vector<LineDigest> lines;  // regular and not kept: each line's digest, in order
    bool too_many_lines = false;    // regular, not kept, and past kMostDigestedLines
    struct timespec mtime = {};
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
