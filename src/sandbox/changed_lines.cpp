#include "sandbox/changed_lines.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "sandbox/content_pieces.hpp"
#include "support/printable.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return out;
}

// A line as the person is shown it: its control characters escaped (a tab,
// which configuration files indent with, aside), then cut to
// kMostLineBytes, so that escapes cannot make it longer.
std::string shown_line(std::string_view line) {
  line = line.substr(0, kMostLineBytes + 1);
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t tab = line.find('\t', from);
    out += support::printable(line.substr(from, tab == std::string_view::npos ? tab : tab - from));
    if (tab == std::string_view::npos) break;
    out += '\t';
    from = tab + 1;
  }
  if (out.size() <= kMostLineBytes) return out;
  std::size_t cut = kMostLineBytes;
  // Back to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return out.substr(0, cut) + "…";
}

// The lines of a file before, by digest, in the order first seen: what it
// holds now is compared with them.
class LineTable {
 public:
  void add(const LineDigest& d, std::optional<std::string_view> text) {
    auto [at, made] = index_.try_emplace(d, entries_.size());
    if (made) entries_.push_back({d, text, 0});
    ++entries_[at->second].count;
  }
  // Whether the line was there (and is now accounted for).
  bool take(const LineDigest& d) {
    const auto at = index_.find(d);
    if (at == index_.end() || entries_[at->second].count == 0) return false;
    --entries_[at->second].count;
    return true;
  }
  struct Entry {
    LineDigest digest;
    std::optional<std::string_view> text;  // none when only its digest was kept
    std::size_t count;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<LineDigest, std::size_t, LineDigestHash> index_;
};

// How much of what a file held before its table has.
enum class EarlierLines { known, unknown, too_many };

EarlierLines add_text_lines(std::string_view text, LineTable& table) {
  for (auto line : lines_of(text)) table.add(digest_of_line(line), line);
  return EarlierLines::known;
}

// A held file's lines: its text when small (kept in `kept`, which the table
// points into), else the digest of each.
EarlierLines add_held_lines(const Earlier& earlier, LineTable& table, std::string& kept) {
  if (static_cast<std::size_t>(earlier.size) <= kMostKeptBytes) {
    auto text = whole(earlier.fd, kMostKeptBytes);
    if (!text) return EarlierLines::unknown;
    kept = std::move(*text);
    return add_text_lines(kept, table);
  }
  std::size_t count = 0;
  FilePieces file(earlier.fd);
  for_each_line(file.pieces(), [&](std::string_view, const LineDigest& d) {
    table.add(d, std::nullopt);
    return ++count <= kMostDigestedLines;
  });
  if (count > kMostDigestedLines) return EarlierLines::too_many;
  if (file.failed()) {
    table = LineTable{};
    return EarlierLines::unknown;
  }
  return EarlierLines::known;
}

EarlierLines add_earlier_lines(const Earlier& earlier, LineTable& table, std::string& kept) {
  switch (earlier.is) {
    case Earlier::Is::nothing:
      return EarlierLines::known;
    case Earlier::Is::text:
      return add_text_lines(earlier.text, table);
    case Earlier::Is::digests:
      if (earlier.digests->too_many_lines) return EarlierLines::too_many;
      for (const auto& d : earlier.digests->lines) table.add(d, std::nullopt);
      return EarlierLines::known;
    case Earlier::Is::held:
      return add_held_lines(earlier, table, kept);
    case Earlier::Is::unknown:
      break;
  }
  return EarlierLines::unknown;
}

// Each line the file holds now that the table does not, as "+".
void tell_new_lines(const fs::path& path, const std::string& shown, LineTable& was_there, ChangeTeller& lines,
                    std::vector<std::string>& told) {
  support::UniqueFd fd = open_entry(path);
  FilePieces now(fd.get());
  if (fd) {
    for_each_line(now.pieces(), [&](std::string_view head, const LineDigest& d) {
      if (!was_there.take(d)) lines.line("+" + shown_line(head));
      return true;
    });
  }
  if (!fd || now.failed()) {
    told.push_back(fmt::format("vesk: sandbox: {} could not be read again to show its lines", shown));
  }
}

// Each line of the table not found now, as "-" where its text was kept,
// else counted.
void tell_removed_lines(const LineTable& was_there, ChangeTeller& lines, std::vector<std::string>& told) {
  std::size_t removed_unseen = 0;
  for (const auto& e : was_there.entries()) {
    for (std::size_t left = e.count; left > 0; --left) {
      if (e.text) {
        lines.line("-" + shown_line(*e.text));
      } else {
        ++removed_unseen;
      }
    }
  }
  if (removed_unseen > 0) {
    told.push_back(fmt::format("… and {} line{} removed", removed_unseen, removed_unseen == 1 ? "" : "s"));
  }
}

}  // namespace

void ChangeTeller::tell_rest() {
  if (shown_ > kMostLinesShown) told_.push_back(fmt::format("… and {} more changed lines", shown_ - kMostLinesShown));
}

void tell_changed_lines(const Earlier& earlier, const fs::path& path, const std::string& shown, const std::string& verb,
                        ChangeTeller& lines, std::vector<std::string>& told) {
  LineTable was_there;
  std::string kept;  // the table's lines may point into it
  switch (add_earlier_lines(earlier, was_there, kept)) {
    case EarlierLines::too_many:
      told.push_back(fmt::format("vesk: sandbox: {} {} during the run; it had over {} lines, too many to compare",
                                 shown, verb, kMostDigestedLines));
      return;
    case EarlierLines::unknown:
      told.push_back(
          fmt::format("vesk: sandbox: {} {} during the run; what it held before is not known, so every "
                      "line it holds is told:",
                      shown, verb));
      break;
    case EarlierLines::known:
      told.push_back(fmt::format("vesk: sandbox: {} {} during the run:", shown, verb));
      break;
  }
  tell_new_lines(path, shown, was_there, lines, told);
  tell_removed_lines(was_there, lines, told);
}

}  // namespace vesk::sandbox
