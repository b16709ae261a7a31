// Owner names inside a checkpoint store: each session owns the index file
// `index.<owner>` and the refs under `refs/vesk/snapshots/<owner>/`. Used by
// the store itself and by tests that lay out stores by hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::checkpoint {

// No trailing slash: it is used both as a prefix and as a for-each-ref pattern.
inline constexpr std::string_view kSnapshotRefPrefix = "refs/vesk/snapshots";

// The owner as it may stand in a ref and a file name: ASCII letters, digits
// and `_` stay, every other character (whatever its UTF-8 length) becomes one
// `-`; an empty name becomes "session".
std::string ref_safe(std::string_view name);

// The owner part of a snapshot ref name; none outside the snapshot namespace.
// refs/vesk/snapshots//abc/ gives "abc", the bare prefix gives "".
std::optional<std::string> ref_owner(std::string_view ref_name);

}  // namespace vesk::checkpoint
