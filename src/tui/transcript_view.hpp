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
#include <memory>
#include <set>
#include <vector>

#include "terminal/text.hpp"
#include "tui/markdown.hpp"
#include "tui/rendered_steps.hpp"
#include "tui/theme.hpp"
#include "tui/transcript.hpp"
#include "tui/word_wrap.hpp"

namespace vesk::tui::draw {

// What drawing a transcript depends on besides its cells.
struct RenderSettings {
  std::size_t width = 80;  // below 8 counts as 8
  bool full = false;
  Theme theme = Theme::dark;
  terminal::Color prompt_shade = terminal::Color::rgb(30, 30, 30);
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
