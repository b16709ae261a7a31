/*
 * Parses apply_patch text into sections without touching files. parse builds a LineCursor over the
 * text, checks the begin marker, then dispatches on each header line to read_add, read_update,
 * which reads each hunk through read_hunk_body, or a plain Delete section. All readers share that
 * one cursor. Each takes only the lines it owns and leaves the line that stopped it for the
 * caller, so the order of peek, check and take matters. Blank lines between sections are skipped.
 * The first problem ends parsing with a "bad_patch" error, and nothing after "*** End Patch" is
 * read.
 */
#include "tools/patch_parse.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::tools::apply_patch {
namespace {

namespace utf8 = support::utf8;

std::string_view without_trailing_returns(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Every parse failure has the kind "bad_patch".
std::unexpected<PatchError> bad_patch(std::string message) {
  return std::unexpected(PatchError{"bad_patch", std::move(message)});
}

// The patch's lines, consumed one at a time; a construct that ends at a line
// it does not own leaves it for the next construct.
class LineCursor {
 public:
  // Only CR/LF runs at the very start and end of the whole text are cut, so leading empty lines
  // are skipped but blank lines inside remain. Text made only of CR/LF gives no lines at all. The
  // stored views point into `text`, so the patch string must outlive the cursor.
  explicit LineCursor(std::string_view text) {
    const std::size_t first = text.find_first_not_of("\r\n");
    if (first == std::string_view::npos) return;
    // Cannot misbehave here, because a non-CR/LF character exists at `first`.
    text = text.substr(first, text.find_last_not_of("\r\n") - first + 1);
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find('\n', start);
      // Taking from `start` with npos as the length covers the last line, which has no "\n".
      std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  // Callers check done() before peek(), which indexes the next line without a bounds check.
  bool done() const { return next_ == lines_.size(); }
  // The next line with its trailing carriage returns removed.
  std::string_view peek() const { return without_trailing_returns(lines_[next_]); }
  void take() { ++next_; }

 private:
  std::vector<std::string_view> lines_;
  std::size_t next_ = 0;
};

// Trailing white space is tolerated, so "*** End of File \t" counts as the marker.
bool is_end_of_file_marker(std::string_view line) { return utf8::trim_white_space_end(line) == kEndOfFile; }

// A line that may start a new section (or close the patch) ends an update.
bool is_section_level(std::string_view line) { return line.size() > 3 && line.starts_with("*** "); }

// Reads hunk lines up to the next "@@", up to a section-level line, or through "*** End of File".
// That marker is consumed and sets end_of_file; the other two stoppers are left for read_update.
// An empty line becomes empty context.
std::expected<Hunk, PatchError> read_hunk_body(LineCursor& lines, Hunk hunk) {
  while (!lines.done()) {
    const std::string_view line = lines.peek();
    // A new "@@" starts the next hunk, so it is left for read_update.
    if (line.size() >= 2 && line.starts_with("@@")) break;
    // This must come before the section-level test, since the marker also starts with "*** ".
    if (is_end_of_file_marker(line)) {
      lines.take();
      hunk.end_of_file = true;
      break;
    }
    if (is_section_level(line)) break;
    lines.take();
    // A bare empty line counts as context with empty text, as if it carried a lone ' ' prefix.
    if (line.empty()) {
      hunk.lines.push_back({HunkLineKind::Context, ""});
      continue;
    }
    HunkLineKind kind;
    switch (line.front()) {
      case ' ': kind = HunkLineKind::Context; break;
      case '-': kind = HunkLineKind::Removed; break;
      case '+': kind = HunkLineKind::Added; break;
      default: return bad_patch(fmt::format("hunk line must start with ' ', '-' or '+', found `{}`", line));
    }
    // Only the prefix character goes; trailing blanks and tabs in the line stay.
    hunk.lines.push_back({kind, std::string(line.substr(1))});
  }
  // A header followed at once by another "@@", the marker, or the end of the text gives an empty
  // hunk.
  if (hunk.lines.empty()) return bad_patch("hunk is empty");
  return hunk;
}

// Reads an update section after its header: an optional Move line, then one or more "@@" hunks
// until a section-level line.
std::expected<Section, PatchError> read_update(LineCursor& lines, std::string path) {
  Section::Update update{std::move(path), std::nullopt, {}};
  // Only the line right after the header may rename the file.
  if (!lines.done() && lines.peek().starts_with(kMoveTo)) {
    // The target is trimmed and may end up empty, as "*** Move to:  " gives "".
    update.move_to = std::string(utf8::trim_white_space(lines.peek().substr(kMoveTo.size())));
    lines.take();
  }
  while (!lines.done()) {
    const std::string_view line = lines.peek();
    // The end-of-file marker is excluded here, so a second marker falls through to the "expected a
    // hunk" error instead of ending the section.
    if (is_section_level(line) && !is_end_of_file_marker(line)) break;
    if (!line.starts_with("@@")) {
      return bad_patch(
          fmt::format("`{}{}`: expected a hunk starting with `@@`, found `{}`", kUpdateFile, update.path, line));
    }
    lines.take();
    Hunk hunk;
    // "@@  def a():  " gives the header "def a():", and "@@ -1,3 +1,3 @@" keeps "-1,3 +1,3 @@" as
    // plain header text.
    if (std::string_view header = utf8::trim_white_space(line.substr(2)); !header.empty()) {
      hunk.header = std::string(header);
    }
    auto read = read_hunk_body(lines, std::move(hunk));
    if (!read) return std::unexpected(std::move(read.error()));
    update.hunks.push_back(std::move(*read));
  }
  // An update with only a Move line, or with nothing, is refused.
  if (update.hunks.empty()) return bad_patch(fmt::format("`{}{}` has no hunks", kUpdateFile, update.path));
  return Section{std::move(update)};
}

// Takes consecutive "+" lines and appends each one plus "\n", so "+a\n+" gives "a\n\n". It stops
// at the first other line and leaves it for parse, which rejects it unless it is a header. With no
// "+" lines the contents are empty.
Section read_add(LineCursor& lines, std::string path) {
  Section::Add add{std::move(path), {}};
  while (!lines.done()) {
    const std::string_view line = lines.peek();
    if (line.empty() || line.front() != '+') break;
    lines.take();
    add.contents += line.substr(1);
    add.contents += '\n';
  }
  return Section{std::move(add)};
}

// Callers have already matched `keyword`. The rest is trimmed and may be empty.
std::string header_path(std::string_view line, std::string_view keyword) {
  return std::string(utf8::trim_white_space(line.substr(keyword.size())));
}

}  // namespace

// The views point into this hunk's strings, so they are valid only while the hunk lives unchanged.
std::vector<std::string_view> Hunk::old_lines() const {
  std::vector<std::string_view> old;
  for (const HunkLine& line : lines) {
    if (line.kind != HunkLineKind::Added) old.push_back(line.text);
  }
  return old;
}

// The visit works because each of the three alternatives has a `path` member.
const std::string& Section::path() const {
  return std::visit([](const auto& section) -> const std::string& { return section.path; }, value);
}

std::expected<std::vector<Section>, PatchError> parse(std::string_view patch) {
  LineCursor lines(patch);
  // The begin marker must be the first line kept by the cursor. Leading spaces are not forgiven,
  // though trailing blanks are.
  if (lines.done() || utf8::trim_white_space_end(lines.peek()) != kBeginPatch) {
    return bad_patch(fmt::format("patch must start with `{}`", kBeginPatch));
  }
  lines.take();

  std::vector<Section> sections;
  while (true) {
    // Running out of lines before the end marker is an error, even after complete sections.
    if (lines.done()) return bad_patch(fmt::format("patch must end with `{}`", kEndPatch));
    const std::string_view line = lines.peek();
    // Returning here leaves every later line unread.
    if (utf8::trim_white_space_end(line) == kEndPatch) {
      if (sections.empty()) return bad_patch("patch contains no file sections");
      return sections;
    }
    if (line.starts_with(kAddFile)) {
      lines.take();
      sections.push_back(read_add(lines, header_path(line, kAddFile)));
    } else if (line.starts_with(kDeleteFile)) {
      lines.take();
      sections.push_back(Section{Section::Delete{header_path(line, kDeleteFile)}});
    } else if (line.starts_with(kUpdateFile)) {
      lines.take();
      auto update = read_update(lines, header_path(line, kUpdateFile));
      if (!update) return std::unexpected(std::move(update.error()));
      sections.push_back(std::move(*update));
    } else if (utf8::trim_white_space(line).empty()) {
      lines.take();
    } else {
      // Headers match case-sensitively and only at the line start, so an indented or lower-case
      // header ends up here.
      return bad_patch(fmt::format("expected a file section header, found `{}`", line));
    }
  }
}

}  // namespace vesk::tools::apply_patch
