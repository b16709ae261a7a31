// Whether staging has anything to do, asked without a git process: after a
// snapshot, most tool calls (a listing, a search, a build that writes only
// ignored files) leave the tree as it was, and `git add` would only confirm
// that. Internal to the component.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <string>

#include "checkpoint/index_file.hpp"

namespace vesk::checkpoint::detail {

// The most entries index_matches_work_tree looks at. Staging itself compares
// every entry, with entry_unchanged, against the one walk of the tree it
// takes anyway.
inline constexpr std::size_t kMostEntriesCompared = 4096;

// Whether every entry of the index file at `index` still matches its file in
// `work_tree` as git judges a file unchanged, so that `git add --update`
// would change nothing: an entry of a regular file or a symbolic link, of no
// conflict and no special flag, whose file reads with the very stat data the
// index noted (times to the nanosecond, inode, device, owner, size, type and
// executable bit), noted wholly before the index itself was last written, at
// the precision the file's time shows (a file changed within the same second,
// on a file system that keeps whole seconds, or the same microsecond, on one
// that keeps microseconds, reads the same; git looks at its content then).
// Every doubt, an index this reader does not know or one of more than
// kMostEntriesCompared entries answers false, and git decides.
bool index_matches_work_tree(const std::string& index, const std::string& work_tree);

// Whether `entry` is one of no conflict and no special flag: of any other,
// only git knows what staging would make.
bool plain_entry(const IndexEntry& entry);

// Whether the file found as `st` (lstat) still matches `entry`, of an index
// written at `written`, by the rule above.
bool entry_unchanged(const IndexEntry& entry, const struct stat& st, const struct timespec& written);

}  // namespace vesk::checkpoint::detail
