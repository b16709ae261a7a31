/*
 * Validates and matches the `skills.disabled` entries. make() checks each raw entry once and keeps
 * the list unchanged. is_disabled() then trims and splits on the first colon again at every query,
 * and by then it can never meet a blank side.
 */
#include "config-types/skill_selection.hpp"

#include <fmt/format.h>

#include "support/json_node.hpp"
#include "support/utf8.hpp"

namespace vesk::config_types {

namespace utf8 = support::utf8;

std::expected<SkillSelection, std::string> SkillSelection::make(std::vector<std::string> entries) {
  for (const std::string& entry : entries) {
    if (utf8::trim_white_space(entry).empty()) {
      return std::unexpected(
          std::string("skills.disabled has an empty entry; write plugin:name, name, or plugin:*"));
    }
    // Only the first colon splits the entry, so "a:b:c" is plugin "a" with name "b:c", and it
    // passes this check.
    const auto colon = entry.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view text = entry;
    if (utf8::trim_white_space(text.substr(0, colon)).empty() ||
        utf8::trim_white_space(text.substr(colon + 1)).empty()) {
      return std::unexpected(fmt::format("skills.disabled entry {} is missing a side of its `plugin:name`",
                                         support::json::debug_quoted(entry)));
    }
  }
  return SkillSelection(std::move(entries));
}

bool SkillSelection::is_disabled(std::string_view plugin, std::string_view name) const {
  for (const std::string& entry : entries_) {
    const std::string_view t = utf8::trim_white_space(entry);
    const auto colon = t.find(':');
    if (colon == std::string_view::npos) {
      if (t == name) return true;
      continue;
    }
    // A mismatched plugin side skips the entry rather than ending the search, so a later bare-name
    // entry can still match: with "q:x", "x" the skill x of plugin p is withheld.
    if (utf8::trim_white_space(t.substr(0, colon)) != plugin) continue;
    const std::string_view right = utf8::trim_white_space(t.substr(colon + 1));
    if (right == "*" || right == name) return true;
  }
  return false;
}

}  // namespace vesk::config_types
