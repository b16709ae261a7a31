// A hash for unordered containers keyed by std::string that are asked with a
// std::string_view: with std::equal_to<>, a lookup makes no string of its own
// (a walk over a long text asks about thousands of names).
//
//   std::unordered_map<std::string, int, support::StringHash, std::equal_to<>> names;
//   names.find(std::string_view("a"));
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vesk::support {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace vesk::support
