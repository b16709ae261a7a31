// The line diff of one file's old and new text, as the file-changing tools
// (write_file, edit, apply_patch) report it: how many lines were added and
// removed, and a numbered listing of the changed lines with two lines of
// context around each change, cut at 64 KiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::support::json {
class Writer;
}

namespace vesk::tools {

struct LineDiff {
  std::uint64_t added = 0;    // lines only in the new text
  std::uint64_t removed = 0;  // lines only in the old text
  std::string hunk;           // the rendered listing; empty when nothing changed

  bool operator==(const LineDiff&) const = default;
};

// Compares the texts line by line (a line ends after "\n", "\r\n" or a lone
// "\r", terminator included). Never fails; the counts cover every change even
// when the listing is cut.
LineDiff line_diff(std::string_view old_text, std::string_view new_text);

// {"added":…,"removed":…,"hunk":…}
void write_json(support::json::Writer& w, const LineDiff& diff);

}  // namespace vesk::tools
