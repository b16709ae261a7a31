// The storage of a rendered transcript: each step's lines (one cell, or one
// run of tool cells) kept apart, packed when kept for long, a long reply only
// as where its pieces begin; and the transcript's lines as the list of its
// steps, where a row is found by its step.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/text.hpp"
#include "tui/render_lines.hpp"

namespace vesk::tui::draw {

// A reply longer than this is laid out this much at a time and kept as
// where its pieces begin: a resumed session's 50 MB answer must cost neither
// its Markdown parsed all at once nor its lines kept.
constexpr std::size_t kReplyPiece = 256 * 1024;

struct RenderedTranscript {
  std::vector<terminal::Line> lines;
  std::vector<std::pair<std::size_t, std::size_t>> run_rows;   // row, first cell of the run
  std::vector<std::pair<std::size_t, std::size_t>> plan_rows;  // plan line, row
  std::map<std::size_t, std::pair<std::size_t, std::size_t>> bounds;  // row -> selectable characters
  bool operator==(const RenderedTranscript&) const = default;
};

// One step's lines, with rows counted from the step's first line. A long
// session keeps ten thousand of these: a cached step holds its lines packed,
// and its other records only when it has any. A long reply keeps only where
// its pieces begin: the few it shows are laid out again from its text.
class RenderedStep {
 public:
  // The step as rendered.
  explicit RenderedStep(RenderedTranscript out);
  // The step packed for keeping; its spans of one style joined.
  static RenderedStep kept(RenderedTranscript out);
  // A reply's `text` as cell rendering lays it out at `width`, kept as its
  // pieces; line() then needs the same text again.
  static RenderedStep reply(std::string_view text, std::size_t width);

  std::size_t rows() const;
  // `text`: what reply() was given, for a step it made; else unused.
  terminal::Line line(std::size_t row, std::string_view text = {}) const;
  // The records besides the lines.
  const RenderedTranscript& rest() const;
  // The lines as packed (none when they are not).
  const PackedLines& packed() const { return packed_; }
  // Whether line() needs the reply's text.
  bool lazy() const { return reply_ != nullptr; }

 private:
  struct Reply;
  RenderedStep() = default;
  PackedLines packed_;
  std::unique_ptr<RenderedTranscript> out_;  // the lines when not packed
  std::shared_ptr<Reply> reply_;
};

// The rendered lines of a transcript as a list of steps; a row is found by
// its step. Lines from a cache borrow its steps (and the cells' texts): they
// are good until the next render with that cache, or a change to the cells.
class TranscriptLines {
 public:
  std::size_t size() const { return total_; }
  terminal::Line line(std::size_t row) const;
  // The run rows and selection bounds of rows [from, to).
  void run_rows(std::size_t from, std::size_t to, std::vector<std::pair<std::size_t, std::size_t>>& out) const;
  void bounds(std::size_t from, std::size_t to, std::map<std::size_t, std::pair<std::size_t, std::size_t>>& out) const;
  // The row of the first plan line, if any.
  std::optional<std::size_t> first_plan_row() const;
  // Everything in one record.
  RenderedTranscript flatten() const;

  void reserve(std::size_t steps);
  // A step of `rows` rows that outlives these lines; `text` for a lazy one.
  void add(const RenderedStep& step, std::size_t rows, std::string_view text = {});
  // A step these lines keep.
  void add(std::unique_ptr<const RenderedStep> step);

 private:
  std::size_t step_of(std::size_t row) const;
  std::vector<const RenderedStep*> steps_;
  std::vector<std::string_view> texts_;
  std::vector<std::size_t> starts_;
  std::vector<std::unique_ptr<const RenderedStep>> owned_;
  std::size_t total_ = 0;
};

}  // namespace vesk::tui::draw
