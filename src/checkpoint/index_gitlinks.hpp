// The nested repositories an index file records (its gitlinks), read straight
// from the file's bytes: every staging asks first, and a git process listing
// an index of a large tree costs more than the whole staging of a few changed
// files. Internal to the component.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::checkpoint::detail {

// The paths of the gitlink entries of `index`, the bytes of an index file of
// version 2, 3 or 4 whose object names are `hash_size` bytes long, in the
// index's order. None when the bytes are in a form this reader does not know:
// another version, a split or sparse index (whose entries live partly
// elsewhere), or bytes that do not hold together.
std::optional<std::vector<std::string>> gitlinks_in_index(std::string_view index, std::size_t hash_size);

}  // namespace vesk::checkpoint::detail
