// A snapshot's commit written straight into the store, as git writes a loose
// object, instead of by a `git commit-tree` process: the commit is a few
// hundred bytes whose form never changes, and a process per snapshot is most
// of what the snapshot costs. Only for stores in git's plain format (SHA-1
// names, no repository extensions); others go through git. Internal to the
// component.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "checkpoint/checkpoint_error.hpp"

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

// Writes an object of `type` holding `body` into the store's object directory
// unless it is there already; gives its name.
std::expected<std::string, CheckpointError> write_loose_object(const std::string& git_dir, std::string_view type,
                                                               std::string_view body);

}  // namespace vesk::checkpoint::detail
