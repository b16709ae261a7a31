// The difference of two sequences of line identities by Myers' O(ND) method,
// followed by the clean-up that slides every run of changes to its most
// compact place. Internal to the line diff; declared here for its tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vesk::tools::detail {

// Equal lines carry equal identities.
using LineId = std::uint32_t;

// Which lines fall outside the common subsequence: removed[i] for old line i,
// added[j] for new line j. Unmarked lines pair up in order.
struct LineChanges {
  std::vector<char> removed;
  std::vector<char> added;
};

LineChanges diff_line_ids(std::span<const LineId> old_ids, std::span<const LineId> new_ids);

}  // namespace vesk::tools::detail
