// What the protected entries of one run held when it began, to tell the person
// what changed in them when the run is stopped because one was replaced from
// outside, or when one with a second name (a hard link, which may lie where the
// command can write) was written through it. A rename over a protected file
// detaches the sandbox's read-only mount on it at once, and a command that
// keeps trying can write to the new file in the moment before the stop lands;
// nothing an ordinary user may do holds that moment shut. So what it may have
// let in is shown, file by file, before the person's next git runs it.
//
// Recorded by the launcher before the command is let go, compared by the
// watcher once no process of the sandbox is left. Recording reads nothing
// of a file whose stat data are settled: it is held open, so that should it
// be replaced, what it held is still there to compare with (no command of
// the sandbox can write to it: its only name lies under the read-only
// mount), and its stat data tell whether anything else wrote to it. A
// protected file of any size so costs a command an open, not a read. A
// file that changed in the last kRacySeconds (a write in the same tick of a
// coarse clock would leave its stat data as they are) or that has a second
// name (which may be writable) is read at once, up to kMostReadAtOnce bytes
// a run, and past that compared as unknown: every line and setting of it
// shown. A directory is looked at one level deep.
//
// What is shown: first, in a git configuration file, each new setting that
// makes git run a program (program_settings.hpp), whole, whatever else
// changed; then the lines that came and went, a number of them. A file up to
// kMostKeptBytes is compared whole, so lines taken away are shown too; a
// larger one by a digest of each line, so every new line is found whatever
// the file's size. All of it escaped: the file's text is anyone's, and must
// not pass for vesk's own words, move the cursor or reorder what is shown.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/earlier_content.hpp"
#include "support/file_stamp.hpp"
#include "support/unique_fd.hpp"

namespace vesk::sandbox {

class ProtectedContent {
 public:
  // Files held open for one run; past these a file is read at once when
  // small and compared as unknown otherwise.
  static constexpr std::size_t kMostHeldFiles = 256;
  static constexpr int kRacySeconds = support::FileStamp::kRacySeconds;
  static constexpr std::size_t kMostReadAtOnce = 16 * 1024 * 1024;

  // Looks at `paths` as they are now; one that is missing is recorded as such.
  // A file is read as git configuration when it bears the name of one
  // ("config", "config.worktree") or is among `git_configs` (one that a
  // configuration includes).
  static ProtectedContent record(const std::vector<std::filesystem::path>& paths,
                                 const std::vector<std::filesystem::path>& git_configs = {});
  // The same, as though the clock said `now`: what counts as just changed.
  static ProtectedContent record(const std::vector<std::filesystem::path>& paths, const struct timespec& now,
                                 const std::vector<std::filesystem::path>& git_configs = {});

  // What differs now from the record, as lines for the person: for each
  // changed git configuration file its new settings that run a program
  // (new_program_settings.hpp), then for each changed file a line naming it
  // (relative to `base` when below it) and its added lines ("+") and
  // removed lines ("-") (changed_lines.hpp). Empty when nothing did.
  std::string changes(const std::filesystem::path& base) const;

  // The same for the files that had a second name when recorded: a command
  // may write to such a file in place through a name that is not protected
  // (a hard link in a writable root), which no watch of its protected name
  // sees. Compared when the run ends, however it ended.
  std::string changes_through_second_names(const std::filesystem::path& base) const;

 private:
  enum class Kind { absent, regular, other };
  struct File {
    std::filesystem::path path;
    Kind kind = Kind::absent;
    std::string what;                        // other: what it is ("a symbolic link to …")
    struct stat st {};                       // regular: as recorded
    support::FileStamp stamp;                // regular: tells nothing when changed within kRacySeconds
    support::UniqueFd held;                  // regular: open on it as it was
    std::optional<std::string> text;         // regular, read at once, up to kMostKeptBytes
    std::optional<DigestedContent> digests;  // regular, read at once, larger
  };
  // How a changed file is told.
  struct Change {
    std::filesystem::path path;
    std::string verb;  // "appeared", "changed", "was removed"
    Kind now = Kind::regular;
    std::string what;  // other: what it now is
    Earlier earlier;
  };
  // What is left of the means to look at files at once, for one record.
  struct Budget {
    std::size_t held = 0;
    std::size_t read = 0;
  };
  File look_at(const std::filesystem::path& path, Budget& budget, const struct timespec& now) const;
  bool is_git_config(const std::filesystem::path& path) const;
  // Each line's digest and, in a git configuration file, those of its
  // settings that run a program; none when it could not be read.
  static std::optional<DigestedContent> digests_of(int fd, bool git_config);
  static std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir);
  std::optional<Change> compare(const File& was) const;
  std::string tell(const std::vector<Change>& found, const std::filesystem::path& base) const;

  std::vector<File> files_;
  std::vector<std::filesystem::path> dirs_;  // where a file may appear
  std::vector<std::filesystem::path> git_configs_;
};

}  // namespace vesk::sandbox
