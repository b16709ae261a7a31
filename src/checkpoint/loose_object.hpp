// A snapshot's commit written straight into the store, as git writes a loose
// object, instead of by a `git commit-tree` process: the commit is a few
// hundred bytes whose form never changes, and a process per snapshot is most
// of what the snapshot costs. Only for stores in git's plain format (SHA-1
// names, no repository extensions); others go through git. Internal to the
// component.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint_error.hpp"
#include "support/unique_fd.hpp"

namespace vesk::checkpoint::detail {

// Whether the store at `git_dir` keeps objects and refs in git's plain format,
// as read from its config: any repository extension (another hash, a ref
// table) says no.
bool plain_format(const std::string& git_dir);

// The commit `git commit-tree <tree> -m <message>` writes for the snapshot
// author at `unix_seconds` in the time zone `utc_offset_seconds` east of UTC.
std::string snapshot_commit(std::string_view tree, std::string_view message, std::int64_t unix_seconds,
                            long utc_offset_seconds);

// `bytes` as the zlib stream of a loose object, in stored (uncompressed)
// blocks, which every reader of zlib streams reads.
std::string zlib_stored(std::string_view bytes);

// The bytes of a zlib stream made by zlib_stored; none for a stream of any
// other form (compressed, as git writes one) or one that does not hold
// together, which only git then reads.
std::optional<std::string> read_zlib_stored(std::string_view stream);

// The committer time (Unix seconds) of the commit `id` (hex) when the store
// wrote it itself: a loose object in stored blocks. None otherwise.
std::optional<std::int64_t> own_commit_time(const std::string& git_dir, std::string_view id);

// Writes an object of `type` holding `body` into the store's object directory
// unless it is there already; gives its name.
std::expected<std::string, CheckpointError> write_loose_object(const std::string& git_dir, std::string_view type,
                                                               std::string_view body);

// The store's loose objects, looked up by name. An object kept only in a pack
// or in another object directory is not seen here: whoever asks leaves the
// work to git, which looks everywhere.
class LooseObjects {
 public:
  explicit LooseObjects(const std::string& git_dir);
  // Whether the object of the raw name `id` is in the store as a loose file.
  bool hold(std::string_view id) const;
  // Whether every object of `ids` (raw names) is, as hold() tells.
  bool hold_all(const std::vector<std::string_view>& ids) const;

 private:
  // The same of `ids` of one fan-out directory, which it sorts.
  bool hold_fan_out(std::vector<std::string_view>& ids) const;

  support::UniqueFd objects_;
};

}  // namespace vesk::checkpoint::detail
