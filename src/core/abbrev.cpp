/*
 * Finds the suffix length by trying each length from 8 up to one below the longest distinct id.
 * The first length at which every suffix is unique and none starts with '-' wins. When no length
 * passes, the longest id length is used, but never less than 8.
 */
#include "core/abbrev.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vesk::core {

namespace {
constexpr std::size_t kShortest = 8;
}

std::size_t abbreviation(std::span<const SessionSummary> sessions) {
  // Duplicate ids are merged first, so the same session listed twice is not taken as a clash.
  std::set<std::string> distinct;
  for (const SessionSummary& s : sessions) distinct.insert(s.id.to_string());
  std::size_t longest = 0;
  for (const std::string& id : distinct) longest = std::max(longest, id.size());

  for (std::size_t n = kShortest; n < longest; ++n) {
    std::set<std::string_view> suffixes;
    bool rejected = false;
    for (const std::string& id : distinct) {
      // Ids shorter than n show whole; a suffix never starts at a hyphen.
      std::string_view suffix = id.size() > n ? std::string_view(id).substr(id.size() - n) : std::string_view(id);
      if (suffix.starts_with('-') || !suffixes.insert(suffix).second) {
        rejected = true;
        break;
      }
    }
    if (!rejected) return n;
  }
  return std::max(longest, kShortest);
}

}  // namespace vesk::core
