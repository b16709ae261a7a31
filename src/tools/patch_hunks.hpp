// Applying an update section's hunks to one file's text: seek finds where a
// hunk's old lines sit (exactly, then ignoring trailing, then surrounding
// white space), apply_hunks rewrites the text hunk by hunk. Pure functions;
// apply_patch's planning calls them.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/patch_parse.hpp"

namespace vesk::tools::apply_patch {

// A file's text as lines: empty text has none; otherwise one final "\n" is
// dropped and the rest split at "\n" ("\r" stays inside the lines).
std::vector<std::string> split_file_lines(std::string_view text);

// Index of the file line where `pattern` matches at or after `start` (at the
// end of the file first when `end_of_file`), or none.
std::optional<std::size_t> seek(std::span<const std::string> lines, std::span<const std::string_view> pattern,
                                std::size_t start, bool end_of_file);

// The file's new text, or "no_match" naming `display_path` at the first hunk
// whose old lines are not found.
std::expected<std::string, PatchError> apply_hunks(std::string_view text, std::span<const Hunk> hunks,
                                                   std::string_view display_path);

}  // namespace vesk::tools::apply_patch
