// The transcript's cells as styled lines at a width: prompts on a shaded
// background, replies through the Markdown renderer, tool calls grouped into
// runs with a header and (when open) their details and diffs, errors,
// notices, plans and the banner. Besides the lines the render reports the
// rows of collapsible runs (for clicks), the rows of plan text and which
// characters of diff rows a selection may copy.
//
// Each step (one cell, or one run of tool cells) renders on its own, so a
// RenderCache can keep the lines of steps whose cells and settings did not
// change; the cached render draws exactly what a fresh one would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal/text.hpp"
#include "tui/diff_view.hpp"
#include "tui/markdown.hpp"
#include "tui/render_lines.hpp"
#include "tui/theme.hpp"
#include "tui/transcript.hpp"
#include "tui/word_wrap.hpp"

namespace vesk::tui::draw {

struct RenderedTranscript {
  std::vector<terminal::Line> lines;
  std::vector<std::pair<std::size_t, std::size_t>> run_rows;   // row, first cell of the run
  std::vector<std::pair<std::size_t, std::size_t>> plan_rows;  // plan line, row
  std::map<std::size_t, std::pair<std::size_t, std::size_t>> bounds;  // row -> selectable characters
  bool operator==(const RenderedTranscript&) const = default;
};

// What drawing a transcript depends on besides its cells.
struct RenderSettings {
  std::size_t width = 80;  // below 8 counts as 8
  bool full = false;
  Theme theme = Theme::dark;
  terminal::Color prompt_shade = terminal::Color::rgb(30, 30, 30);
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

// Keeps each step's lines from one frame to the next, keyed by the stamps of
// the step's cells (which change with any change to a cell), its open state
// and the settings.
class RenderCache {
 public:
  struct Entry {
    bool used = false;
    bool toggled = false;
    bool last_bash = false;
    bool full = false;
    Theme theme = Theme::dark;
    terminal::Color shade;
    std::uint32_t cells = 0;
    std::uint64_t stamp = 0;  // the first cell's; read on every frame, so kept here
    std::vector<std::uint64_t> more_stamps;  // those of the run's other cells
    std::uint32_t width = 0;
    std::uint32_t rows = 0;
    std::unique_ptr<const RenderedStep> step;
  };
  std::vector<Entry> entries;  // by the step's first cell
  // The last cell's reply while its text grows under unchanged settings
  // (it is streaming): the lines of its finished blocks are kept here.
  markdown::Stream stream;
};

// Renders `cells`; with a cache, unchanged steps are taken from it and the
// cache then holds exactly the steps of this render. Cached lines join
// neighbouring spans of one style, which draws the same cells.
TranscriptLines render_transcript(const std::vector<Cell>& cells, const std::set<std::size_t>& toggled,
                                  const RenderSettings& settings, RenderCache* cache = nullptr);
// The same, as one record.
RenderedTranscript render(const std::vector<Cell>& cells, const std::set<std::size_t>& toggled,
                          const RenderSettings& settings);

}  // namespace vesk::tui::draw
