// What stat says of a file or directory, enough to tell later that nothing
// wrote to it since, so that what was read of it need not be read again: a
// write moves its change time, which nobody can set back, and a file put in
// its place is another inode. A stamp taken within kRacySeconds of the
// file's last change tells nothing: where the clock of the file system ticks
// coarsely (whole seconds, or two on some), a write in the same tick leaves
// the times as they were. The caller then reads the file again.
//
//   const support::FileStamp stamp = support::FileStamp::of(path);  // before the read
//   ... read the file ...
//   if (stamp.holds(path)) { /* what was read still stands */ }
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <filesystem>

namespace vesk::support {

class FileStamp {
 public:
  static constexpr int kRacySeconds = 2;

  // A stamp that tells nothing.
  FileStamp() = default;
  // Of what `st` says, looked at when the clock said `now`.
  FileStamp(const struct stat& st, const struct timespec& now);
  // Of what `st` says, looked at just now.
  explicit FileStamp(const struct stat& st);
  // Of what `path` names now, links followed; one that tells nothing when
  // nothing is there.
  static FileStamp of(const std::filesystem::path& path);

  // False when it was taken too soon after a change (or of nothing).
  bool tells() const { return tells_; }
  // Whether `now` shows the file as stamped, unwritten since; never when
  // the stamp tells nothing.
  bool holds(const struct stat& now) const;
  // The same, of what `path` names now.
  bool holds(const std::filesystem::path& path) const;

 private:
  bool tells_ = false;
  struct stat st_ {};
};

}  // namespace vesk::support
