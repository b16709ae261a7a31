#include "terminal/wrap.hpp"

#include <algorithm>

#include "terminal/grapheme.hpp"

namespace vesk::terminal {
namespace {

// Fills rows cluster by cluster, starting a new row when the next cluster
// would not fit; a row never stays empty, so an over-wide cluster gets one
// of its own.
class RowFiller {
 public:
  RowFiller(const std::vector<ClusterSpan>& spans, std::uint16_t width)
      : spans_(spans), width_(std::max<unsigned>(width, 1)) {}

  void put(std::size_t k) {
    const ClusterSpan& c = spans_[k];
    if (open_ && cells_ + c.width > width_) finish();
    if (!open_) {
      open_ = true;
      begin_ = c.begin;
      cells_ = 0;
    }
    end_ = c.end;
    cells_ += c.width;
  }
  void put_range(std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) put(k);
  }
  bool fits(unsigned more) const { return !open_ || cells_ + more <= width_; }
  bool open() const { return open_; }
  unsigned width() const { return width_; }

  void finish() {
    if (open_) rows_.push_back(WrappedRow{begin_, end_, static_cast<std::uint16_t>(cells_)});
    open_ = false;
  }
  std::vector<WrappedRow> take() {
    finish();
    if (rows_.empty()) rows_.push_back(WrappedRow{});
    return std::move(rows_);
  }

 private:
  const std::vector<ClusterSpan>& spans_;
  unsigned width_;
  std::vector<WrappedRow> rows_;
  bool open_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  unsigned cells_ = 0;
};

// A run of clusters that are all spaces, or all not.
struct Token {
  std::size_t from = 0;
  std::size_t to = 0;
  unsigned width = 0;
  bool space = false;
};

std::vector<Token> tokens_of(std::string_view text, const std::vector<ClusterSpan>& spans) {
  std::vector<Token> out;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const bool space = spans[k].end == spans[k].begin + 1 && text[spans[k].begin] == ' ';
    if (out.empty() || out.back().space != space) out.push_back(Token{k, k, 0, space});
    out.back().to = k + 1;
    out.back().width += spans[k].width;
  }
  return out;
}

}  // namespace

namespace {

bool printable_ascii(char c) { return c >= 0x20 && c <= 0x7E; }
bool ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Where the run of one-byte clusters that starts at `pos` ends: printable
// ASCII after a character that cannot take it in (the text's start or any
// ASCII), up to but not taking the last one when a byte that could be a
// mark for it follows. `pos` itself when there is no such run.
std::size_t single_byte_run_end(std::string_view text, std::size_t pos) {
  if (pos > 0 && !ascii(text[pos - 1])) return pos;
  std::size_t end = pos;
  while (end < text.size() && printable_ascii(text[end])) ++end;
  if (end < text.size() && end > pos && !ascii(text[end])) --end;
  return end;
}

}  // namespace

std::vector<WrappedRow> wrap_anywhere(std::string_view text, std::uint16_t width) {
  const unsigned room = std::max<unsigned>(width, 1);
  std::vector<WrappedRow> rows;
  bool open = false;
  WrappedRow row;
  auto finish = [&] {
    if (open) rows.push_back(row);
    open = false;
  };
  auto put = [&](std::size_t begin, std::size_t end, unsigned cells) {
    if (open && row.width + cells > room) finish();
    if (!open) open = true, row = WrappedRow{begin, begin, 0};
    row.end = end;
    row.width = static_cast<std::uint16_t>(row.width + cells);
  };
  // Most text is printable ASCII, a cluster a byte: such runs fill rows in
  // bulk, and only the rest is walked cluster by cluster. A run starts and
  // ends on cluster boundaries, so walking the rest piece by piece finds the
  // clusters the whole text has.
  for (std::size_t pos = 0; pos < text.size();) {
    if (const std::size_t end = single_byte_run_end(text, pos); end > pos) {
      while (pos < end) {
        if (open && row.width >= room) finish();
        const std::size_t take = std::min<std::size_t>(end - pos, room - (open ? row.width : 0));
        put(pos, pos + take, static_cast<unsigned>(take));
        pos += take;
      }
      continue;
    }
    std::size_t next = pos + 1;
    while (next < text.size() && single_byte_run_end(text, next) == next) ++next;
    for (const auto& c : cluster_spans(text.substr(pos, next - pos))) put(pos + c.begin, pos + c.end, c.width);
    pos = next;
  }
  finish();
  if (rows.empty()) rows.push_back(WrappedRow{});
  return rows;
}

std::vector<WrappedRow> wrap_words_by_columns(std::string_view text, std::uint16_t width) {
  const auto spans = cluster_spans(text);
  RowFiller rows(spans, width);
  const std::vector<Token> tokens = tokens_of(text, spans);
  const Token* pending = nullptr;  // spaces after a word, placed only if the next word follows on this row
  bool seen_word = false;
  for (const Token& t : tokens) {
    if (t.space) {
      if (seen_word) {
        pending = &t;
      } else {
        rows.put_range(t.from, t.to);  // leading spaces are kept
      }
      continue;
    }
    seen_word = true;
    const unsigned gap = pending ? pending->width : 0;
    if (rows.fits(gap + t.width)) {
      if (pending) rows.put_range(pending->from, pending->to);
    } else if (rows.open()) {
      rows.finish();
    }
    rows.put_range(t.from, t.to);
    pending = nullptr;
  }
  if (pending && rows.open() && rows.fits(pending->width)) rows.put_range(pending->from, pending->to);
  return rows.take();
}

std::string expand_tabs(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t column = 0;
  for (std::size_t from = 0;;) {
    const std::size_t tab = line.find('\t', from);
    const std::string_view piece = line.substr(from, tab == std::string_view::npos ? tab : tab - from);
    out.append(piece);
    if (tab == std::string_view::npos) return out;
    column += display_width(piece);
    const std::size_t spaces = kTabStop - column % kTabStop;
    out.append(spaces, ' ');
    column += spaces;
    from = tab + 1;
  }
}

}  // namespace vesk::terminal
