// DirectoryOverride: one `[[dir]]` entry of a configuration file, choosing a
// provider, a model or both for the directories its pattern matches. The
// loader checks every entry, matches the workspace root against the patterns
// (last match wins) and keeps a copy of the winner in Config.
//
// Patterns: segments split at "/" ("\" counts as "/"); a leading "~" is the
// user's home; a segment "**" stands for any number of whole segments; inside
// other segments "*" is any run of characters and "?" exactly one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::config_types {

struct DirectoryOverride {
  std::string match = {};  // required in a file
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> model = std::nullopt;

  // Nothing, or the message of the first rule broken: a blank `match`, an
  // entry setting neither provider nor model, an empty `provider`.
  std::expected<void, std::string> check() const;

  // Whether the pattern matches `directory` (bytes; not UTF-8 is replaced).
  // `user_home` is what "~" stands for; without one a "~" pattern never
  // matches. Time is polynomial in the sizes of pattern and directory.
  bool matches(std::string_view directory, std::optional<std::string_view> user_home) const;

  bool operator==(const DirectoryOverride&) const = default;
};

// The pattern matching behind DirectoryOverride::matches, on texts.
bool directory_pattern_matches(std::string_view pattern, std::string_view directory,
                               std::optional<std::string_view> user_home);

}  // namespace vesk::config_types
