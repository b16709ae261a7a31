/*
 * Finds the "@" mention the cursor stands in and keeps the fuzzy file matcher's daemon in step
 * with it. `update` runs after each edit: it compares the new mention with the current and the
 * dismissed one, builds the daemon on the first mention, then either restarts the daemon or only
 * sends it the new query. `poll` takes the daemon's fresh results and keeps `selected` in range.
 * `accept` turns the selected match into text that replaces the token from after the "@" (and any
 * "!") to its end.
 */
#include "tui/file_search.hpp"

#include "support/utf8.hpp"
#include "tui/text_fold.hpp"

namespace vesk::tui {
namespace {

namespace ffs = fuzzy_file_search;

// Up to this many matches per result record.
constexpr std::uint32_t kMatchLimit = 200;

bool word_char(char32_t cp) {
  if (cp == U'_') return true;
  return is_letter_or_digit(cp);
}

// The character that ends just before `pos`, when there is a well-formed one.
std::optional<char32_t> char_before(std::string_view line, std::size_t pos) {
  // Tries lengths 1 to 4 backwards; only a decode exactly `back` bytes long ends at `pos`, so a
  // start inside a longer sequence is not taken for the character.
  for (std::size_t back = 1; back <= 4 && back <= pos; ++back) {
    const auto d = support::utf8::decode_at(line, pos - back);
    if (d && d->length == back) return d->code_point;
  }
  return std::nullopt;
}

// Where the token that starts at `from` ends: white space, "," or ";", or the line's end.
std::size_t token_end(std::string_view line, std::size_t from) {
  std::size_t pos = from;
  while (pos < line.size()) {
    const char c = line[pos];
    if (c == ',' || c == ';') return pos;
    const auto d = support::utf8::decode_at(line, pos);
    // An undecodable byte counts as part of the token and is stepped over one byte at a time.
    if (!d) {
      ++pos;
      continue;
    }
    if (support::utf8::is_white_space(d->code_point)) return pos;
    pos += d->length;
  }
  return pos;
}

// The leading "!" never reaches the daemon, though `Mention::query` keeps it.
std::string sent_query(const std::string& query) { return query.starts_with('!') ? query.substr(1) : query; }

}  // namespace

std::optional<Mention> find_mention(std::string_view line, std::size_t cursor) {
  cursor = std::min(cursor, line.size());
  if (cursor == 0) return std::nullopt;
  // Searching from `cursor - 1` counts an "@" right before the cursor: in "a @x" with cursor 4,
  // `at` is 2.
  const auto at = line.rfind('@', cursor - 1);
  if (at == std::string_view::npos) return std::nullopt;
  // An "@" after a letter, digit or "_", as in "me@host", is not a mention.
  if (const auto before = char_before(line, at); before && word_char(*before)) return std::nullopt;
  const std::size_t end = token_end(line, at + 1);
  // The cursor stands past the token, after the white space, "," or ";" that ends it.
  if (cursor > end) return std::nullopt;
  return Mention{std::string(line.substr(at + 1, cursor - at - 1)), at, end, cursor};
}

void FileSearchState::send_restart_and_query(const std::string& query) {
  daemon_->restart(false);
  daemon_->set_query(query, false);
}

void FileSearchState::update(std::string_view line, std::size_t cursor) {
  auto found = find_mention(line, cursor);
  // The mention dismissed with Esc stays dismissed while it is unchanged.
  if (found && dismissed_ && *found == *dismissed_) return;
  dismissed_.reset();
  if (!found) {
    if (mention) dismiss();
    return;
  }
  // An unchanged mention sends nothing and keeps the selection.
  if (mention && *mention == *found) return;
  const std::string query = sent_query(found->query);
  if (!mention) {
    if (!daemon_)
      daemon_ =
          std::make_unique<ffs::FuzzyFileMatcherDaemon>(std::make_unique<ffs::FuzzyFileMatcher>(root), kMatchLimit);
    send_restart_and_query(query);
  } else {
    const std::string old = sent_query(mention->query);
    const bool old_folder = old.ends_with('/');
    const bool new_folder = query.ends_with('/');
    // A restart is sent when a folder query and a plain one swap (both non-empty), when a folder
    // query becomes empty, or when an empty one becomes a folder query: "src" to "src/" restarts,
    // "sr" to "src" does not.
    const bool renew = (!old.empty() && !query.empty() && old_folder != new_folder) ||
                       (old_folder && query.empty()) || (old.empty() && new_folder);
    if (renew) {
      send_restart_and_query(query);
    } else {
      daemon_->set_query(query, new_folder);
    }
  }
  selected = 0;
  mention = std::move(*found);
}

void FileSearchState::dismiss(bool until_changed) {
  if (until_changed) dismissed_ = mention;
  mention.reset();
  results = Results{};
  selected = 0;
}

bool FileSearchState::poll() {
  if (!mention || !daemon_) return false;
  // Only a record that answers every query sent so far: an older query's
  // matches never stand in for the newest one's.
  auto latest = daemon_->fresh();
  // The same item list as the one held means nothing new.
  if (!latest || latest->items == results.items) return false;
  // An empty list from an unfinished search is skipped, so the old matches stay shown until
  // matches arrive or the search ends.
  if (latest->items->empty() && !latest->done) return false;
  results = std::move(*latest);
  if (!results.items->empty()) selected = std::min(selected, results.items->size() - 1);
  return true;
}

std::optional<Completion> FileSearchState::accept() const {
  // Covers empty results too: `selected` 0 is not below a size of 0.
  if (!mention || selected >= results.items->size()) return std::nullopt;
  const auto& match = (*results.items)[selected];
  std::string_view path = match.path;
  if (path.starts_with("./")) path.remove_prefix(2);
  std::string text(path);
  // A folder gets "/" so the search can go on inside it; a file gets a space that ends the token.
  text += match.folder ? '/' : ' ';
  std::size_t start = mention->at + 1;
  // A "!" after the "@" is kept; the replacement runs to the token's end, past the cursor.
  if (mention->query.starts_with('!')) ++start;
  return Completion{std::move(text), start, mention->end};
}

}  // namespace vesk::tui
