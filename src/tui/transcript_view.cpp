/*
 * Turns transcript cells into rendered steps. Each non-tool cell is one step, while consecutive
 * tool cells that same_run groups with the first form one step, unless settings.full gives every
 * call its own. An optional RenderCache holds one entry per cell index and is reused only when the
 * settings, run length, toggle and last-bash flag match and every cell in the run has an unchanged
 * stamp. Entries for cells inside a run are cleared. render flattens a pass made without a cache.
 */
#include "tui/transcript_view.hpp"

#include <algorithm>

#include "tui/step_renderer.hpp"
#include "tui/tool_display.hpp"

namespace vesk::tui::draw {
namespace {

// Scans from the end for the newest shell call. The flag later reaches a step only if this index
// is where that step begins.
std::optional<std::size_t> last_bash_call(const std::vector<Cell>& cells) {
  for (std::size_t i = cells.size(); i-- > 0;) {
    const auto* t = cells[i].get_if<Cell::Tool>();
    if (t && is_shell(t->name)) return i;
  }
  return std::nullopt;
}

// cells[i] must be a tool cell, since its get_if result is dereferenced unchecked. Each later cell
// is compared with the first call's name, not with its neighbour.
std::size_t run_length(const std::vector<Cell>& cells, std::size_t i, bool full) {
  if (full) return 1;
  const auto& name = cells[i].get_if<Cell::Tool>()->name;
  std::size_t n = 1;
  while (i + n < cells.size()) {
    const auto* t = cells[i + n].get_if<Cell::Tool>();
    if (!t || !same_run(t->name, name)) break;
    ++n;
  }
  return n;
}

}  // namespace

TranscriptLines render_transcript(const std::vector<Cell>& cells, const std::set<std::size_t>& toggled,
                                  const RenderSettings& settings, RenderCache* cache) {
  // Widths below 8 are raised to 8.
  const std::size_t w = std::max<std::size_t>(settings.width, 8);
  const auto last_bash = last_bash_call(cells);
  const StepRenderer renderer(settings, w);
  TranscriptLines out;
  out.reserve(cells.size());
  // Sizing the cache to the cell count keeps entries[i] valid and drops entries for cells that are
  // gone.
  if (cache) cache->entries.resize(cells.size());
  for (std::size_t i = 0; i < cells.size();) {
    const bool is_tool = cells[i].get_if<Cell::Tool>() != nullptr;
    const std::size_t n = is_tool ? run_length(cells, i, settings.full) : 1;
    const bool is_toggled = is_tool && toggled.contains(i);
    const bool starts_last_bash = is_tool && last_bash == i;
    const auto first = cells.begin() + static_cast<std::ptrdiff_t>(i);
    RenderCache::Entry* entry = cache ? &cache->entries[i] : nullptr;
    // same_settings ignores the cells' content. hit additionally needs the first cell's stamp and
    // each stamp in more_stamps, whose length is n - 1 because cells == n, to match the current
    // cells.
    const bool same_settings = entry && entry->used && entry->cells == n && entry->toggled == is_toggled &&
                               entry->last_bash == starts_last_bash && entry->width == w &&
                               entry->full == settings.full && entry->theme == settings.theme &&
                               entry->shade == settings.prompt_shade;
    const bool hit = same_settings && entry->stamp == first->stamp() &&
                     std::equal(entry->more_stamps.begin(), entry->more_stamps.end(), first + 1,
                                [](std::uint64_t stamp, const Cell& cell) { return stamp == cell.stamp(); });
    // A long reply's lines come from the cell's text whenever they are drawn.
    const auto* reply = cells[i].get_if<Cell::Assistant>();
    const std::string_view text = reply ? reply_text(*reply) : std::string_view();
    if (hit) {
      out.add(*entry->step, entry->rows, entry->step->lazy() ? text : std::string_view());
    } else {
      RenderedTranscript rendered;
      // Replies stream into the last cell only; elsewhere a changed text is
      // an edit, which the stream would only have to start over for.
      const bool streaming = same_settings && i + 1 == cells.size();
      // With a cache, a non-streaming reply longer than kReplyPiece is not rendered eagerly;
      // RenderedStep::reply keeps it lazy, and its text is passed whenever it is added.
      const bool long_reply = reply && entry && !streaming && text.size() > kReplyPiece;
      if (is_tool) renderer.run(cells, i, n, is_toggled, starts_last_bash, rendered);
      else if (!long_reply) renderer.cell(cells[i], rendered, streaming ? &cache->stream : nullptr);
      if (entry) {
        std::vector<std::uint64_t> more;
        more.reserve(n - 1);
        // Stamps of the run's trailing cells, checked on the next pass.
        for (auto c = first + 1; c != first + static_cast<std::ptrdiff_t>(n); ++c) more.push_back(c->stamp());
        auto step = std::make_unique<const RenderedStep>(long_reply ? RenderedStep::reply(text, w)
                                                                     : RenderedStep::kept(std::move(rendered)));
        const auto rows = static_cast<std::uint32_t>(step->rows());
        *entry = RenderCache::Entry{.used = true,
                                    .toggled = is_toggled,
                                    .last_bash = starts_last_bash,
                                    .full = settings.full,
                                    .theme = settings.theme,
                                    .shade = settings.prompt_shade,
                                    .cells = static_cast<std::uint32_t>(n),
                                    .stamp = first->stamp(),
                                    .more_stamps = std::move(more),
                                    .width = static_cast<std::uint32_t>(w),
                                    .rows = rows,
                                    .step = std::move(step)};
        out.add(*entry->step, rows, long_reply ? text : std::string_view());
      } else {
        // Without a cache each step is owned by the result instead of an entry.
        out.add(std::make_unique<const RenderedStep>(std::move(rendered)));
      }
    }
    // Cells inside a run start no step of their own now.
    if (cache) {
      for (std::size_t k = i + 1; k < i + n; ++k) cache->entries[k] = {};
    }
    i += n;
  }
  return out;
}

RenderedTranscript render(const std::vector<Cell>& cells, const std::set<std::size_t>& toggled,
                          const RenderSettings& settings) {
  return render_transcript(cells, toggled, settings).flatten();
}

}  // namespace vesk::tui::draw
