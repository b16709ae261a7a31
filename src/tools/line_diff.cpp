/*
 * Builds a line diff of two texts and renders the changed parts as a numbered two-column listing.
 * Both texts are split into lines that keep their terminators, and each distinct line gets an
 * integer id shared by both sides. `detail::diff_line_ids` flags removed and added lines, and
 * `operations` turns those flags into runs. The added and removed counts come from the runs, then
 * `hunks` trims unchanged runs to two lines of context and splits them into groups. Rows are built
 * from the hunks, rendered, and passed through `files::cap` with the truncation note.
 */
#include "tools/line_diff.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "support/json_writer.hpp"
#include "tools/file_paths.hpp"
#include "tools/line_diff_myers.hpp"

namespace vesk::tools {
namespace {

constexpr std::size_t kContext = 2;
constexpr std::string_view kTruncatedNote = "diff truncated";

// Lines keep their terminator, so "a" and "a\n" differ.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // "\r\n" ends at its '\n' and a lone '\r' ends a line. For example, "a\r\nb\rc" gives "a\r\n",
  // "b\r", "c". Empty text gives no lines.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

enum class OpKind { Equal, Delete, Insert };

// A run of `len` lines starting at the 0-based `old_index` and `new_index`.
struct Op {
  OpKind kind;
  std::size_t old_index;
  std::size_t new_index;
  std::size_t len;
};

// Walks the per-line removed and added flags. This relies on the old and new sides having the same
// number of unflagged lines; otherwise an Equal run of length 0 would repeat forever. Example:
// removed [0,1,0] and added [0,1,1,0] give Equal(0,0,1), Delete(1,1,1), Insert(2,1,2),
// Equal(2,3,1).
std::vector<Op> operations(const detail::LineChanges& changes) {
  std::vector<Op> ops;
  const std::size_t n = changes.removed.size();
  const std::size_t m = changes.added.size();
  std::size_t i = 0, j = 0;
  // Deletions come before insertions at the same place: a replacement shows
  // its old lines first.
  while (i < n || j < m) {
    const std::size_t i0 = i, j0 = j;
    if (i < n && changes.removed[i]) {
      while (i < n && changes.removed[i]) ++i;
      ops.push_back({OpKind::Delete, i0, j0, i - i0});
    } else if (j < m && changes.added[j]) {
      while (j < m && changes.added[j]) ++j;
      ops.push_back({OpKind::Insert, i0, j0, j - j0});
    } else {
      while (i < n && j < m && !changes.removed[i] && !changes.added[j]) {
        ++i;
        ++j;
      }
      ops.push_back({OpKind::Equal, i0, j0, i - i0});
    }
  }
  return ops;
}

// Cuts unchanged stretches down to the context around the changes and splits
// the operations wherever more than twice the context lies between changes.
std::vector<std::vector<Op>> hunks(std::vector<Op> ops) {
  std::vector<std::vector<Op>> out;
  if (ops.empty()) return out;
  // A leading unchanged run keeps only its last two lines, the ones just before the first change.
  if (Op& first = ops.front(); first.kind == OpKind::Equal && first.len > kContext) {
    const std::size_t skip = first.len - kContext;
    first.old_index += skip;
    first.new_index += skip;
    first.len = kContext;
  }
  if (Op& last = ops.back(); last.kind == OpKind::Equal) last.len = std::min(last.len, kContext);

  std::vector<Op> current;
  for (const Op& op : ops) {
    // A middle run of more than four lines ends the hunk with its first two lines and starts the
    // next with its last two. For example, Equal at old 10 with len 7 gives 10–11, then 15–16.
    // Runs of four or fewer stay whole.
    if (op.kind == OpKind::Equal && op.len > 2 * kContext) {
      current.push_back({OpKind::Equal, op.old_index, op.new_index, kContext});
      out.push_back(std::move(current));
      const std::size_t skip = op.len - kContext;
      current = {{OpKind::Equal, op.old_index + skip, op.new_index + skip, kContext}};
      continue;
    }
    current.push_back(op);
  }
  // A lone Equal left over means there were no changes, as when the texts are identical, so it
  // gives no hunk.
  if (!(current.empty() || (current.size() == 1 && current.front().kind == OpKind::Equal))) {
    out.push_back(std::move(current));
  }
  return out;
}

// A gap row marks the break between hunks. An inserted line has no old number and a deleted one
// has no new number.
struct Row {
  bool gap = false;
  std::optional<std::size_t> old_number;
  std::optional<std::size_t> new_number;
  std::string_view text;
};

// digits(0) is 1 and digits(10) is 2.
std::size_t digits(std::size_t n) {
  std::size_t count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}

void append_number(std::string& out, std::optional<std::size_t> number, std::size_t width) {
  const std::string text = number ? std::to_string(*number) : std::string();
  // Right-aligns the number. `width` comes from the largest number in the listing, so it is never
  // smaller than the text.
  out.append(width - text.size(), ' ');
  out += text;
}

std::string render(const std::vector<Row>& rows) {
  std::size_t largest = 0;
  for (const Row& row : rows) {
    largest = std::max({largest, row.old_number.value_or(0), row.new_number.value_or(0)});
  }
  // Example for width 2: an unchanged row with old 9 and new 10 renders as "  9  10  text".
  const std::size_t width = digits(largest);
  std::string out;
  for (const Row& row : rows) {
    if (row.gap) {
      out.append(width + 2, ' ');
      out += "\u22EE\n";
      continue;
    }
    // '-' marks a line missing from the new side and '+' one missing from the old side.
    out += row.new_number ? ' ' : '-';
    append_number(out, row.old_number, width);
    out += ' ';
    out += row.old_number ? ' ' : '+';
    append_number(out, row.new_number, width);
    out += "  ";
    out += row.text;
    out += '\n';
  }
  return out;
}

// Only the '\n' goes, so the '\r' of a CRLF line, or a lone-'\r' terminator, stays in the row
// text.
std::string_view without_line_feeds(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

}  // namespace

LineDiff line_diff(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> old_lines = split_lines(old_text);
  const std::vector<std::string_view> new_lines = split_lines(new_text);

  // The views point into `old_text` and `new_text`, which outlive this call. Ids are given in
  // first-seen order over old then new, so equal lines share an id. For example, old "a\nb\n" and
  // new "b\nc\n" give [0,1] and [1,2].
  std::unordered_map<std::string_view, detail::LineId> identities;
  identities.reserve(old_lines.size() + new_lines.size());
  auto identify = [&](const std::vector<std::string_view>& lines) {
    std::vector<detail::LineId> ids;
    ids.reserve(lines.size());
    for (std::string_view line : lines) {
      // `identities.size()` is evaluated before the insert, so a new line gets the current count
      // as its id.
      ids.push_back(identities.try_emplace(line, static_cast<detail::LineId>(identities.size())).first->second);
    }
    return ids;
  };
  const std::vector<detail::LineId> old_ids = identify(old_lines);
  const std::vector<detail::LineId> new_ids = identify(new_lines);

  std::vector<Op> ops = operations(detail::diff_line_ids(old_ids, new_ids));
  // Counted over the whole diff, not the listing: the counts stay right when
  // the listing is cut.
  LineDiff diff;
  for (const Op& op : ops) {
    if (op.kind == OpKind::Delete) diff.removed += op.len;
    if (op.kind == OpKind::Insert) diff.added += op.len;
  }

  std::vector<Row> rows;
  bool first = true;
  for (const std::vector<Op>& hunk : hunks(std::move(ops))) {
    // A gap row goes before every hunk but the first.
    if (!first) rows.push_back(Row{true, std::nullopt, std::nullopt, {}});
    first = false;
    for (const Op& op : hunk) {
      for (std::size_t k = 0; k < op.len; ++k) {
        switch (op.kind) {
          case OpKind::Equal:
            rows.push_back(
                {false, op.old_index + k + 1, op.new_index + k + 1, without_line_feeds(old_lines[op.old_index + k])});
            break;
          case OpKind::Delete:
            rows.push_back(
                {false, op.old_index + k + 1, std::nullopt, without_line_feeds(old_lines[op.old_index + k])});
            break;
          case OpKind::Insert:
            rows.push_back(
                {false, std::nullopt, op.new_index + k + 1, without_line_feeds(new_lines[op.new_index + k])});
            break;
        }
      }
    }
  }
  // With no rows the hunk stays as constructed. Otherwise only the text of the capped rendering is
  // kept.
  if (!rows.empty()) diff.hunk = files::cap(render(rows), kTruncatedNote).text;
  return diff;
}

void write_json(vesk::support::json::Writer& w, const LineDiff& diff) {
  w.begin_object();
  vesk::support::json::write_field(w, "added", diff.added);
  vesk::support::json::write_field(w, "removed", diff.removed);
  vesk::support::json::write_field(w, "hunk", diff.hunk);
  w.end_object();
}

}  // namespace vesk::tools
