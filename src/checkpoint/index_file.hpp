// An index file's entries read straight from its bytes: every staging asks
// which nested repositories the index holds, and every snapshot writes the
// index's tree; a git process for either costs more than the whole staging of
// a few changed files. Internal to the component.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint_error.hpp"

namespace vesk::checkpoint::detail {

// What git noted of a file when it staged it, each field cut to 32 bits as
// git writes it: a file whose stat data still reads the same is taken to hold
// what was staged.
struct IndexStat {
  std::uint32_t ctime_seconds = 0;
  std::uint32_t ctime_nanoseconds = 0;
  std::uint32_t mtime_seconds = 0;
  std::uint32_t mtime_nanoseconds = 0;
  std::uint32_t device = 0;
  std::uint32_t inode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t size = 0;
};

struct IndexEntry {
  std::string path;  // raw bytes, '/'-separated
  std::uint32_t mode = 0;
  std::string id;      // the object name's raw bytes
  unsigned stage = 0;  // 0 unless the entry is one side of a conflict
  bool intent_to_add = false;
  bool assume_valid = false;   // git is told not to look at the file
  bool skip_worktree = false;  // git is told the file is not in the work tree
  IndexStat stat;
};

// The entries of `index`, the bytes of an index file of version 2, 3 or 4
// whose object names are `hash_size` bytes long, in the index's order, read
// as git reads them. None when the bytes are in a form this reader does not
// know or that git's own readers could take in more than one way: another
// version or hash size, a checksum that does not hold, a split or sparse
// index (whose entries live partly elsewhere), an extension git must
// understand, or bytes that do not hold together.
std::optional<std::vector<IndexEntry>> index_entries(std::string_view index, std::size_t hash_size);

// Whether `mode` is one git gives an entry: a file, executable or not, a
// symbolic link or a nested repository's commit. git keeps any other mode an
// index holds while the file's stat data match, and writes it into trees.
bool mode_git_writes(std::uint32_t mode);

// The paths of the gitlink entries (nested repositories) among `entries`.
std::vector<std::string> gitlinks_among(const std::vector<IndexEntry>& entries);
// The same of the entries of `index`.
std::optional<std::vector<std::string>> gitlinks_in_index(std::string_view index, std::size_t hash_size);

// The entries of the index file at `path`, of SHA-1 names. A missing file
// holds none; none when the file is in a form the reader does not know.
// `modified`, when given, gets the file's own modification time (zero when
// there is no file).
std::expected<std::optional<std::vector<IndexEntry>>, CheckpointError> read_index_file(
    const std::string& path, struct timespec* modified = nullptr);

// The entries of one index file as read_index_file gives them, read again
// only once the file changed: a staging, the snapshot after it and the look
// for nested repositories all ask, and reading an index of 100,000 entries
// (its checksum included) costs tens of milliseconds each time.
class IndexFileCache {
 public:
  struct Read {
    std::optional<std::vector<IndexEntry>> entries;  // none: a form the reader does not know
    struct timespec written {};                      // the file's modification time
  };
  std::expected<std::shared_ptr<const Read>, CheckpointError> read(const std::string& path);

 private:
  std::mutex mutex_;
  std::shared_ptr<const Read> read_;
  struct stat found_ {};
};

}  // namespace vesk::checkpoint::detail
