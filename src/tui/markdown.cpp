#include "tui/markdown.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "terminal/grapheme.hpp"
#include "terminal/wrap.hpp"

namespace vesk::tui::draw::markdown {
namespace {

using terminal::Line;
using terminal::Span;
using terminal::TextStyle;
using Kind = Event::Kind;
namespace colors = terminal::colors;
namespace attr = terminal::attr;

// A word and whether it follows the word before it with no white space
// between them in the source ("**bold**," is two words glued together).
struct Word {
  std::string text;
  TextStyle style;
  bool glued = false;
};

// Cells of `text`; most words are plain ASCII, which needs no cluster walk.
std::size_t text_width(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return terminal::display_width(text);
  }
  return text.size();
}

bool is_white_space_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
  const auto d = support::utf8::decode_at(text, pos);
  return d && support::utf8::is_white_space(d->code_point);
}

// Whether `text` ends in white space: its last character, found by stepping
// back over continuation bytes.
bool ends_white(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = text.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return is_white_space_at(text, pos);
}

std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // ASCII white space: tab, line feed, vertical tab, form feed, carriage return, space.
      if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) {
        if (!current.empty()) words.push_back(std::move(current)), current.clear();
      } else {
        current += static_cast<char>(byte);
      }
      ++pos;
      continue;
    }
    const auto d = support::utf8::decode_at(text, pos);
    const std::size_t len = d ? d->length : 1;
    if (d && support::utf8::is_white_space(d->code_point)) {
      if (!current.empty()) words.push_back(std::move(current)), current.clear();
    } else {
      current.append(text.substr(pos, len));
    }
    pos += len;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

class Renderer {
 public:
  // The prefix and the code pad are cut at the width: the frame draws no
  // further, and a 20,000-deep quote would otherwise put a 40 KB prefix on
  // every line.
  Renderer(std::size_t width, const TextStyle& base) : width_(std::max<std::size_t>(width, 1)), base_(base) {}

  // The lines of events [from, to), blank lines at the end kept. A range
  // of whole top-level blocks lays out as it does within the document:
  // nothing carries over from one top-level block to the next.
  std::vector<Line> lay_out(const std::vector<Event>& events, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) on(events, i);
    flush();
    return std::move(lines_);
  }

 private:
  TextStyle current() const { return styles_.empty() ? base_ : styles_.back(); }
  void pop() {
    if (!styles_.empty()) styles_.pop_back();
  }
  void add(std::string text, TextStyle style) {
    words_.push_back(Word{std::move(text), style, false});
    joinable_ = false;
  }
  // The words of a run of inline text. Its first word is glued to the last
  // one when no white space stood between them, across a change of style.
  void add_text(std::string_view text, const TextStyle& style) {
    auto words = split_white(text);
    const bool glue_first = joinable_ && !text.empty() && !is_white_space_at(text, 0);
    for (std::size_t k = 0; k < words.size(); ++k) {
      words_.push_back(Word{std::move(words[k]), style, k == 0 && glue_first});
    }
    if (!words.empty())
      joinable_ = !ends_white(text);
    else if (!text.empty())
      joinable_ = false;
  }
  void blank() { lines_.emplace_back(); }
  void drop_prefix(std::size_t n) { prefix_.resize(prefix_.size() >= n ? prefix_.size() - n : 0); }

  void on(const std::vector<Event>& events, std::size_t& i) {
    const Event& e = events[i];
    switch (e.kind) {
      case Kind::heading_start:
        flush();
        styles_.push_back(TextStyle{colors::kMagenta, std::nullopt, attr::kBold, 0});
        add(std::string(static_cast<std::size_t>(std::clamp(e.level, 1, 6)), '#'), styles_.back());
        break;
      case Kind::heading_end:
        flush();
        pop();
        blank();
        break;
      case Kind::paragraph_start: break;
      case Kind::paragraph_end:
        flush();
        blank();
        break;
      case Kind::quote_start: prefix_ += "> "; break;
      case Kind::quote_end: drop_prefix(2); break;
      case Kind::code_block:
        flush();
        code_block(e.text);
        break;
      case Kind::list_start: lists_.push_back(e.start); break;
      case Kind::list_end:
        if (!lists_.empty()) lists_.pop_back();
        blank();
        break;
      case Kind::item_start: {
        flush();
        std::string marker = "- ";
        if (!lists_.empty() && lists_.back()) marker = fmt::format("{}. ", (*lists_.back())++);
        const std::size_t n = support::utf8::count_chars(marker);
        prefix_.append(n, ' ');
        items_.push_back(n);
        add(std::move(marker), current());
        break;
      }
      case Kind::item_end:
        flush();
        if (!items_.empty()) drop_prefix(items_.back()), items_.pop_back();
        break;
      case Kind::emphasis_start: styles_.push_back(current().adding(attr::kItalic)); break;
      case Kind::strong_start: styles_.push_back(current().adding(attr::kBold)); break;
      case Kind::strike_start: styles_.push_back(current().adding(attr::kCrossedOut)); break;
      case Kind::emphasis_end:
      case Kind::strong_end:
      case Kind::strike_end: pop(); break;
      case Kind::link_start: {
        TextStyle s = current().adding(attr::kUnderline);
        s.fg = colors::kCyan;
        styles_.push_back(s);
        link_ = std::string(e.text);
        break;
      }
      case Kind::link_end:
        if (link_ && (words_.empty() || words_.back().text != *link_)) {
          add(fmt::format("({})", *link_), current());
          joinable_ = true;  // "[a](u)," keeps its comma with "(u)"
        }
        pop();
        link_.reset();
        break;
      case Kind::text:
        add_text(e.text, current());
        break;
      case Kind::code:
        add_text(e.text, TextStyle::with_fg(colors::kYellow));
        break;
      case Kind::soft_break: add({}, current()); break;
      case Kind::hard_break: flush(); break;
      case Kind::rule: {
        flush();
        std::string rule;
        for (std::size_t k = 0; k < width_; ++k) rule += "─";
        lines_.push_back(Line({Span{std::move(rule), {}}}, TextStyle::with_fg(colors::kDarkGray)));
        blank();
        break;
      }
      case Kind::table_start: {
        flush();
        auto table = layout_table(events, i, current(), prefix_, width_);
        for (auto& l : table) lines_.push_back(std::move(l));
        blank();
        break;
      }
      default: break;
    }
  }

  void flush() {
    joinable_ = false;
    if (words_.empty()) return;
    const std::size_t p = prefix_.size();  // only ASCII ever enters the prefix
    const std::size_t room = p < width_ ? width_ - p : 1;
    const std::string lead = prefix_.substr(0, width_);
    const std::string indent(std::min(p, width_), ' ');
    Line line({Span{lead, {}}});
    std::size_t used = 0;
    auto close = [&] {
      lines_.push_back(std::move(line));
      line = Line({Span{indent, {}}});
      used = 0;
    };
    // A word wider than the room is cut between characters.
    auto put_cut = [&](std::string& text, const TextStyle& style) {
      std::string piece;
      for (const auto& c : terminal::cluster_spans(text)) {
        if (used > 0 && used + c.width > room) {
          line.spans.push_back(Span{std::move(piece), style});
          piece.clear();
          close();
        }
        piece.append(text, c.begin, c.end - c.begin);
        used += c.width;
      }
      line.spans.push_back(Span{std::move(piece), style});
    };
    // Words glued together wrap as one: a line never ends between them
    // unless they are wider than the room together.
    for (std::size_t i = 0; i < words_.size();) {
      std::size_t end = i + 1;
      while (end < words_.size() && words_[end].glued) ++end;
      std::size_t w = 0;
      for (std::size_t k = i; k < end; ++k) w += text_width(words_[k].text);
      if (w == 0) {
        i = end;
        continue;
      }
      if (used > 0 && used + 1 + w > room) close();
      if (used > 0) line.spans.push_back(Span{" ", {}}), ++used;
      for (std::size_t k = i; k < end; ++k) {
        auto& [text, style, glued] = words_[k];
        if (text.empty()) continue;
        const std::size_t tw = text_width(text);
        if (w > room && used + tw > room) {
          put_cut(text, style);
        } else {
          line.spans.push_back(Span{std::move(text), style});
          used += tw;
        }
      }
      i = end;
    }
    lines_.push_back(std::move(line));
    words_.clear();
  }

  void code_block(std::string_view code) {
    const std::string pad = (prefix_.substr(0, width_) + "  ").substr(0, width_);
    const std::size_t pad_chars = prefix_.size() + 2;
    const std::size_t room = pad_chars < width_ ? width_ - pad_chars : 1;
    while (code.ends_with('\n')) code.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
      const auto nl = code.find('\n', start);
      const auto piece = code.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      const bool tabs = piece.find('\t') != std::string_view::npos;
      for (auto& chunk : wrap_plain(tabs ? terminal::expand_tabs(piece) : std::string(piece), room)) {
        lines_.push_back(Line({Span{pad + chunk, {}}}, TextStyle::with_fg(colors::kYellow)));
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    blank();
  }

  std::size_t width_;
  TextStyle base_;
  std::vector<TextStyle> styles_;
  std::vector<Word> words_;
  std::string prefix_;
  std::vector<std::optional<std::uint64_t>> lists_;
  std::vector<std::size_t> items_;
  std::optional<std::string> link_;
  std::vector<Line> lines_;
  bool joinable_ = false;  // the last word ended with no white space after it
};

// The document's lines end with its last text.
std::vector<Line> finish(std::vector<Line> lines) {
  while (!lines.empty() && lines.back().spans.empty()) lines.pop_back();
  if (lines.empty()) lines.emplace_back();
  // Deep nesting lays out tens of thousands of lines: keep no spare room.
  lines.shrink_to_fit();
  return lines;
}

// Where line `line` (from 1) of `text` begins, with line ends read as the
// parser reads them (LF, CR LF or CR); none when the text has fewer lines
// or that line has no end yet.
std::optional<std::size_t> finished_line(std::string_view text, int line) {
  std::size_t at = 0;
  for (int n = 1; n < line; ++n) {
    const auto end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) return std::nullopt;
    at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  if (text.find_first_of("\r\n", at) == std::string_view::npos) return std::nullopt;
  return at;
}

}  // namespace

std::vector<Line> render_events(const std::vector<Event>& events, std::size_t width, const TextStyle& base) {
  return finish(Renderer(width, base).lay_out(events, 0, events.size()));
}

void Stream::restart(std::size_t width, const TextStyle& base, bool tables) {
  done_.clear();
  lines_.clear();
  width_ = width;
  base_ = base;
  tables_ = tables;
}

namespace {

// Where the blocks of `text` that no text after it can change end: the
// first event and the byte of the last top-level block that starts after
// them; none when no such block exists yet.
//
// The parser reads line by line and never reopens a block it closed: a
// top-level block after the first whose first line is whole closed every
// block before it for good, and parsing from its line gives its events.
// Tables make no place to cut: one takes its head row from the paragraph
// above it and reports that paragraph's first line as its own, and the
// paragraph left above it reports none.
std::optional<std::pair<std::size_t, std::size_t>> last_cut(const Document& doc, std::string_view text) {
  std::vector<int> last_line_before(doc.blocks.size(), 0);
  for (std::size_t k = 1; k < doc.blocks.size(); ++k) {
    last_line_before[k] = std::max(last_line_before[k - 1], doc.blocks[k - 1].line);
  }
  for (std::size_t k = doc.blocks.size(); k-- > 1;) {
    const Block& b = doc.blocks[k];
    const bool table = b.first_event < doc.events.size() && doc.events[b.first_event].kind == Kind::table_start;
    if (table || b.line < 1 || b.line <= last_line_before[k]) continue;
    if (const auto at = finished_line(text, b.line)) return std::pair{b.first_event, *at};
  }
  return std::nullopt;
}

}  // namespace

std::vector<Line> Stream::render(std::string_view text, std::size_t width, const TextStyle& base) {
  // A link reference definition reaches back to links above it (and the
  // text below one reaches up to it): with one anywhere nothing is kept.
  if (text.find("]:") != std::string_view::npos) {
    restart(width, base, true);
    return markdown::render(text, width, base);
  }
  const bool tables = reads_tables(text);
  if (width != width_ || base != base_ || tables != tables_ || !text.starts_with(done_)) restart(width, base, tables);
  const std::string_view rest = text.substr(done_.size());
  const Document doc = parse(rest, tables);
  std::size_t from = 0;
  if (const auto cut = last_cut(doc, rest)) {
    from = cut->first;
    for (auto& l : Renderer(width, base).lay_out(doc.events, 0, from)) lines_.push_back(std::move(l));
    done_.append(rest.substr(0, cut->second));
  }
  std::vector<Line> out = lines_;
  for (auto& l : Renderer(width, base).lay_out(doc.events, from, doc.events.size())) out.push_back(std::move(l));
  return finish(std::move(out));
}

std::vector<Line> render_piece(std::string_view text, const Piece& piece, std::size_t width, const TextStyle& base) {
  if (piece.parsed == 0) return std::vector<Line>(piece.rows);
  const Document doc = parse(text.substr(piece.from, piece.parsed), piece.tables);
  std::vector<Line> lines = Renderer(width, base).lay_out(doc.events, 0, std::min(piece.events, doc.events.size()));
  while (!lines.empty() && lines.back().spans.empty()) lines.pop_back();
  lines.insert(lines.begin(), piece.blanks, Line{});
  return lines;
}

void render_in_pieces(std::string_view text, std::size_t width, const TextStyle& base, std::size_t piece_bytes,
                      const std::function<void(std::vector<Line>, const Piece&)>& take) {
  // As finish does for the whole: blank lines at the end of a piece wait
  // for a line with text after them, and no text at all is one empty line.
  Piece piece;
  piece.tables = reads_tables(text);
  bool any = false;
  auto hand_over = [&](std::vector<Line> lines) {
    std::size_t trailing = 0;
    while (!lines.empty() && lines.back().spans.empty()) lines.pop_back(), ++trailing;
    if (lines.empty()) {
      piece.blanks += trailing;
      return;
    }
    lines.insert(lines.begin(), piece.blanks, Line{});
    piece.rows = lines.size();
    any = true;
    take(std::move(lines), piece);
    piece.blanks = trailing;
  };
  // A link reference definition reaches back to links above it (and the
  // text below one reaches up to it): with one anywhere the text is one piece.
  const bool whole = text.find("]:") != std::string_view::npos;
  piece_bytes = std::max<std::size_t>(piece_bytes, 1);
  std::size_t want = piece_bytes;
  while (!whole) {
    // A piece ends with a whole line, so that its last block's first line is whole.
    const std::string_view rest = text.substr(piece.from);
    std::size_t end = rest.size();
    if (want < rest.size()) {
      const auto nl = rest.find_first_of("\r\n", want);
      if (nl != std::string_view::npos) end = nl + (rest.compare(nl, 2, "\r\n") == 0 ? 2 : 1);
    }
    if (end >= rest.size()) break;
    const Document doc = parse(rest.substr(0, end), piece.tables);
    const auto cut = last_cut(doc, rest.substr(0, end));
    // One block longer than the piece (a long code block): a larger piece.
    if (!cut) {
      want = end + piece_bytes;
      continue;
    }
    piece.parsed = end;
    piece.events = cut->first;
    hand_over(Renderer(width, base).lay_out(doc.events, 0, cut->first));
    piece.from += cut->second;
    want = piece_bytes;
  }
  const Document doc = parse(text.substr(piece.from), piece.tables);
  piece.parsed = text.size() - piece.from;
  piece.events = doc.events.size();
  hand_over(Renderer(width, base).lay_out(doc.events, 0, doc.events.size()));
  if (!any) {
    Piece empty;
    empty.from = text.size();
    empty.rows = 1;
    take(std::vector<Line>(1), empty);
  }
}

std::vector<Line> render(std::string_view text, std::size_t width, const TextStyle& base) {
  return render_events(parse(text).events, width, base);
}

std::vector<std::string> wrap_plain(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> out;
  if (text_width(text) == text.size()) {  // printable ASCII: a cluster a byte
    for (std::size_t pos = 0; pos < text.size(); pos += width) out.emplace_back(text.substr(pos, width));
    if (out.empty()) out.emplace_back();
    return out;
  }
  std::string piece;
  std::size_t used = 0;
  for (const auto& c : terminal::cluster_spans(text)) {
    if (!piece.empty() && used + c.width > width) out.push_back(std::move(piece)), piece.clear(), used = 0;
    piece.append(text.substr(c.begin, c.end - c.begin));
    used += c.width;
  }
  if (!piece.empty() || out.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace vesk::tui::draw::markdown
