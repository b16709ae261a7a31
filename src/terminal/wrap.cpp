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

std::vector<WrappedRow> wrap_anywhere(std::string_view text, std::uint16_t width) {
  const auto spans = cluster_spans(text);
  RowFiller rows(spans, width);
  rows.put_range(0, spans.size());
  return rows.take();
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

}  // namespace vesk::terminal
