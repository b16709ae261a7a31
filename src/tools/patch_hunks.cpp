/*
 * Applies a patch's hunks to a file's text line by line. The text is split into lines without
 * their endings, and each hunk's old lines are sought from a cursor. The matched block is swapped
 * for the hunk's context and added lines, and the cursor moves past the result. Matching tries
 * exact comparison first, then comparison that ignores trailing white space, then comparison that
 * ignores white space at both ends. A hunk whose lines match nowhere fails the whole call with
 * no_match, so no partial result is returned.
 */
#include "tools/patch_hunks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::tools::apply_patch {
namespace {

namespace utf8 = support::utf8;

bool exact(std::string_view a, std::string_view b) { return a == b; }
bool same_but_trailing(std::string_view a, std::string_view b) {
  return utf8::trim_white_space_end(a) == utf8::trim_white_space_end(b);
}
bool same_but_surrounding(std::string_view a, std::string_view b) {
  return utf8::trim_white_space(a) == utf8::trim_white_space(b);
}

std::optional<std::size_t> seek_once(std::span<const std::string> lines, std::span<const std::string_view> pattern,
                                     std::size_t start, bool end_of_file) {
  const std::size_t count = lines.size();
  const std::size_t size = pattern.size();
  // An empty pattern matches at the cursor, clamped to the line count: start 9 in a 5-line file
  // gives 5, which is a place at the end.
  if (size == 0) return std::min(start, count);
  if (size > count) return std::nullopt;
  const std::size_t last = count - size;
  if (!end_of_file && start > last) return std::nullopt;
  // A hunk marked for the end of the file is tried only at the last possible place: with 10 lines
  // and a 3-line pattern, first and last are both 7.
  const std::size_t first = end_of_file ? last : start;
  // Each pass looks at every candidate before a looser comparison is tried,
  // so an exact match further down beats a loose one near the cursor.
  for (auto same : {exact, same_but_trailing, same_but_surrounding}) {
    for (std::size_t at = first; at <= last; ++at) {
      bool all = true;
      for (std::size_t k = 0; k < size && all; ++k) all = same(lines[at + k], pattern[k]);
      if (all) return at;
    }
  }
  return std::nullopt;
}

// Names the failing hunk in the error by its first non-blank old line, or by <blank> when every
// old line is blank.
std::string_view first_telling_line(std::span<const std::string_view> old_lines) {
  for (std::string_view line : old_lines) {
    if (!utf8::trim_white_space(line).empty()) return line;
  }
  return "<blank>";
}

}  // namespace

std::vector<std::string> split_file_lines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  // One final newline ends the last line rather than starting an empty one: "a\nb\n" and "a\nb"
  // both give two lines, while "a\n\n" gives "a" and an empty line.
  if (text.back() == '\n') text.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<std::size_t> seek(std::span<const std::string> lines, std::span<const std::string_view> pattern,
                                std::size_t start, bool end_of_file) {
  if (auto found = seek_once(lines, pattern, start, end_of_file)) return found;
  // A hunk marked for the end of the file may still sit further up.
  if (end_of_file && pattern.size() <= lines.size() && start < lines.size() - pattern.size()) {
    // The forward search from the cursor runs only when the cursor lies before the last possible
    // place, which the first pass has already tried.
    return seek_once(lines, pattern, start, false);
  }
  return std::nullopt;
}

std::expected<std::string, PatchError> apply_hunks(std::string_view text, std::span<const Hunk> hunks,
                                                   std::string_view display_path) {
  std::vector<std::string> lines = split_file_lines(text);
  std::size_t cursor = 0;
  for (const Hunk& hunk : hunks) {
    // A header that matches no line from the cursor on leaves the cursor where it was.
    if (hunk.header && cursor < lines.size()) {
      for (std::size_t i = cursor; i < lines.size(); ++i) {
        if (utf8::trim_white_space(lines[i]) == *hunk.header) {
          cursor = i + 1;
          break;
        }
      }
    }
    const std::vector<std::string_view> old_lines = hunk.old_lines();
    const std::optional<std::size_t> found = seek(lines, old_lines, cursor, hunk.end_of_file);
    if (!found) {
      return std::unexpected(PatchError{
          "no_match",
          fmt::format("{}: hunk context not found, starting at `{}`", display_path, first_telling_line(old_lines))});
    }
    const std::size_t at = *found;
    // Context lines keep the file's own spelling: a loose match must not
    // rewrite indentation or line endings the hunk never meant to touch.
    std::vector<std::string> replacement;
    std::size_t k = 0;
    for (const HunkLine& line : hunk.lines) {
      switch (line.kind) {
        // k counts the context and removed lines, so it indexes the matched block in order and
        // context is copied from the file.
        case HunkLineKind::Context: replacement.push_back(lines[at + k++]); break;
        case HunkLineKind::Removed: ++k; break;
        case HunkLineKind::Added: replacement.push_back(line.text); break;
      }
    }
    const auto first = lines.begin() + static_cast<std::ptrdiff_t>(at);
    lines.erase(first, first + static_cast<std::ptrdiff_t>(old_lines.size()));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), replacement.begin(), replacement.end());
    // The next hunk's search starts just after this replacement, so hunks are expected in file
    // order.
    cursor = at + replacement.size();
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  // A trailing newline is written when the input had one, and also when the input was empty and
  // the hunks produced text.
  if (!out.empty() && (text.empty() || text.back() == '\n')) out += '\n';
  return out;
}

}  // namespace vesk::tools::apply_patch
