/*
 * Stores each rendered step's lines in one of three forms and serves them row by row. A
 * constructed step keeps its RenderedTranscript as given. kept() packs the lines, or, when packing
 * fails, joins same-style spans, and it keeps the other records only when there are any. reply()
 * keeps only where each Markdown piece begins; line() lays a piece out again and caches the last
 * four. TranscriptLines stacks steps by their first absolute row in starts_, finds a row's step by
 * binary search, and shifts each step's run rows, plan rows and bounds by that start.
 */
#include "tui/rendered_steps.hpp"

#include <algorithm>

#include "tui/markdown.hpp"

namespace vesk::tui::draw {
namespace {

using terminal::Line;

// Neighbouring spans of one style drawn as one: the same cells, a fraction
// of the memory for the lines a long session keeps.
void compact(std::vector<Line>& lines) {
  // An in-place pass where out counts kept spans. Empty spans are dropped, and a span styled like
  // the last kept one is appended to it: bold "a", plain "", bold "b" become one bold "ab".
  for (auto& line : lines) {
    auto& spans = line.spans;
    std::size_t out = 0;
    for (std::size_t k = 0; k < spans.size(); ++k) {
      if (spans[k].text.empty()) continue;
      if (out > 0 && spans[out - 1].style == spans[k].style) {
        spans[out - 1].text += spans[k].text;
      } else {
        // Skips the self-move while nothing has been dropped yet.
        if (out != k) spans[out] = std::move(spans[k]);
        ++out;
      }
    }
    spans.resize(out);
    // resize alone keeps the old capacity; shrink_to_fit asks to release it, which matters for
    // lines kept all session.
    spans.shrink_to_fit();
  }
  lines.shrink_to_fit();
}

}  // namespace

RenderedStep::RenderedStep(RenderedTranscript out) : out_(std::make_unique<RenderedTranscript>(std::move(out))) {}

RenderedStep RenderedStep::kept(RenderedTranscript out) {
  RenderedStep step;
  // If pack gives nothing, the lines stay unpacked but compacted, and rows() and line() read
  // out_->lines.
  if (auto packed = PackedLines::pack(out.lines)) {
    step.packed_ = std::move(*packed);
    out.lines = std::vector<Line>();  // `= {}` would keep the capacity
  } else {
    compact(out.lines);
  }
  // A step with nothing besides packed lines holds no RenderedTranscript, and rest() then returns
  // an empty static one.
  if (!out.lines.empty() || !out.run_rows.empty() || !out.plan_rows.empty() || !out.bounds.empty()) {
    step.out_ = std::make_unique<RenderedTranscript>(std::move(out));
  }
  return step;
}

// A reply's pieces, and the lines of the last few drawn (drawing asks for
// the rows of one screen, in order, frame after frame).
struct RenderedStep::Reply {
  std::size_t width = 0;
  std::vector<markdown::Piece> pieces;
  std::vector<std::size_t> starts;  // each piece's first row
  std::size_t rows = 0;             // the pieces' and the blank row after them
  struct Shown {
    std::size_t piece = 0;
    std::vector<Line> lines;
  };
  // Mutable so the const line() can fill it; it holds at most four pieces.
  mutable std::vector<Shown> shown;  // newest last
};

RenderedStep RenderedStep::reply(std::string_view text, std::size_t width) {
  RenderedStep step;
  auto reply = std::make_shared<Reply>();
  reply->width = width;
  // The lines handed to the callback are discarded and only row counts are kept: pieces of 10 and
  // 5 rows give starts {0, 10} and, with the blank row, rows 16.
  markdown::render_in_pieces(text, width, {}, kReplyPiece, [&](std::vector<Line>, const markdown::Piece& piece) {
    reply->starts.push_back(reply->rows);
    reply->rows += piece.rows;
    reply->pieces.push_back(piece);
  });
  ++reply->rows;  // the blank row that ends every cell
  step.reply_ = std::move(reply);
  return step;
}

// A reply is checked first, then packed lines, then out_; a kept step with no lines has zero rows.
std::size_t RenderedStep::rows() const {
  if (reply_) return reply_->rows;
  if (packed_.size() > 0) return packed_.size();
  return out_ ? out_->lines.size() : 0;
}

Line RenderedStep::line(std::size_t row, std::string_view text) const {
  // For a step that is not a reply, row must be below rows().
  if (!reply_) return packed_.size() > 0 ? packed_.line(row) : out_->lines[row];
  const Reply& reply = *reply_;
  // The last row, and any row past it, is the blank row that ends the cell.
  if (row + 1 >= reply.rows) return Line{};
  // The piece holding row is the one before the first piece starting after it: with starts {0,
  // 10}, row 12 gives k = 1 and at = 2.
  const auto it = std::upper_bound(reply.starts.begin(), reply.starts.end(), row);
  const auto k = static_cast<std::size_t>(it - reply.starts.begin()) - 1;
  auto shown = std::ranges::find(reply.shown, k, &Reply::Shown::piece);
  if (shown == reply.shown.end()) {
    constexpr std::size_t kShownPieces = 4;
    // Evicts the piece laid out first; a piece found in the cache is not moved back, so this is
    // first-in, first-out.
    if (reply.shown.size() == kShownPieces) reply.shown.erase(reply.shown.begin());
    // Joined as a kept step's lines are, so the rows match whichever way a step was kept.
    auto lines = markdown::render_piece(text, reply.pieces[k], reply.width, {});
    compact(lines);
    reply.shown.push_back({k, std::move(lines)});
    shown = reply.shown.end() - 1;
  }
  const std::size_t at = row - reply.starts[k];
  // A layout shorter than the piece's counted rows gives blank lines for the rest.
  return at < shown->lines.size() ? shown->lines[at] : Line{};
}

const RenderedTranscript& RenderedStep::rest() const {
  static const RenderedTranscript kNone;
  return out_ ? *out_ : kNone;
}

Line TranscriptLines::line(std::size_t row) const {
  // row must be below size().
  const std::size_t s = step_of(row);
  return steps_[s]->line(row - starts_[s], texts_[s]);
}

std::size_t TranscriptLines::step_of(std::size_t row) const {
  // Gives the last step whose start is at or below row: with starts {0, 3, 7}, row 7 gives index
  // 3, so step 2.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), row);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

void TranscriptLines::reserve(std::size_t steps) {
  steps_.reserve(steps);
  texts_.reserve(steps);
  starts_.reserve(steps);
}

void TranscriptLines::add(const RenderedStep& step, std::size_t rows, std::string_view text) {
  // Skipping empty steps keeps starts_ strictly ascending, so step_of never lands on a step
  // without rows.
  if (rows == 0) return;
  starts_.push_back(total_);
  total_ += rows;
  steps_.push_back(&step);
  texts_.push_back(text);
}

void TranscriptLines::add(std::unique_ptr<const RenderedStep> step) {
  // rows() is read before the move; the pointer add stored stays valid, since moving the
  // unique_ptr leaves the step where it is.
  add(*step, step->rows());
  owned_.push_back(std::move(step));
}

void TranscriptLines::run_rows(std::size_t from, std::size_t to,
                               std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  if (from >= to || from >= total_) return;
  // Begins at the step holding from and stops at the first step starting at or after to. Rows are
  // shifted by the step's start, then filtered to [from, to).
  for (std::size_t s = step_of(from); s < steps_.size() && starts_[s] < to; ++s) {
    for (auto [row, cell] : steps_[s]->rest().run_rows) {
      const std::size_t r = starts_[s] + row;
      if (r >= from && r < to) out.emplace_back(r, cell);
    }
  }
}

void TranscriptLines::bounds(std::size_t from, std::size_t to,
                             std::map<std::size_t, std::pair<std::size_t, std::size_t>>& out) const {
  if (from >= to || from >= total_) return;
  for (std::size_t s = step_of(from); s < steps_.size() && starts_[s] < to; ++s) {
    for (const auto& [row, b] : steps_[s]->rest().bounds) {
      const std::size_t r = starts_[s] + row;
      // emplace leaves an entry already in out for that row as it is.
      if (r >= from && r < to) out.emplace(r, b);
    }
  }
}

std::optional<std::size_t> TranscriptLines::first_plan_row() const {
  for (std::size_t s = 0; s < steps_.size(); ++s) {
    // plan_rows pairs are (plan line, row), hence second; the first step in order with any plan
    // rows decides.
    if (!steps_[s]->rest().plan_rows.empty()) return starts_[s] + steps_[s]->rest().plan_rows.front().second;
  }
  return std::nullopt;
}

RenderedTranscript TranscriptLines::flatten() const {
  RenderedTranscript out;
  for (std::size_t s = 0; s < steps_.size(); ++s) {
    const auto& step = steps_[s]->rest();
    const std::size_t base = starts_[s];
    // Lazy reply steps are laid out through line() with their stored text, which refills their
    // piece caches.
    for (std::size_t row = 0; row < steps_[s]->rows(); ++row) out.lines.push_back(steps_[s]->line(row, texts_[s]));
    for (auto [row, cell] : step.run_rows) out.run_rows.emplace_back(base + row, cell);
    for (auto [line, row] : step.plan_rows) out.plan_rows.emplace_back(line, base + row);
    for (const auto& [row, b] : step.bounds) out.bounds.emplace(base + row, b);
  }
  return out;
}

}  // namespace vesk::tui::draw
