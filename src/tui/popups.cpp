/*
 * Draws the pop-up above the input box: a bordered list of slash-command completions and one of
 * "@" file-search matches, each showing at most six rows and scrolling so the selected row stays
 * visible. popup_height sizes the area from the same counts draw_popups checks, so the caller lays
 * out the area first and draws into it afterwards. When both lists have rows, the file results are
 * drawn second into the same area and cover the completions.
 */
#include "tui/popups.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "terminal/block.hpp"
#include "terminal/paragraph.hpp"
#include "tui/pickers.hpp"
#include "tui/status_line.hpp"

namespace vesk::tui::draw {
namespace {

using terminal::Line;
using terminal::Rect;
using terminal::Span;
using terminal::TextStyle;
namespace colors = terminal::colors;
namespace attr = terminal::attr;

constexpr std::size_t kShown = 6;

TextStyle highlighted() { return TextStyle{colors::kBlack, colors::kCyan, attr::kBold, 0}; }

// Keeps the selection as the last visible row once it passes the first six, e.g. selected 8 gives
// start 3 and rows 3 to 8.
std::size_t window_start(std::size_t selected) { return selected < kShown ? 0 : selected - (kShown - 1); }

// Clears the area first so nothing drawn earlier shows through; returns the space inside the
// border.
Rect boxed(terminal::Buffer& buffer, const Rect& area, const char* title) {
  terminal::clear_area(buffer, area);
  terminal::Block block;
  block.title = Line::plain(title);
  block.border_style = TextStyle::with_fg(colors::kCyan);
  block.draw(buffer, area);
  return block.inner(area);
}

void draw_completions(const App& app, terminal::Buffer& buffer, const Rect& area,
                      const std::vector<const slash_commands::SlashCommand*>& rows) {
  const Rect inner = boxed(buffer, area, " commands — tab completes, enter runs ");
  // rows must not be empty; draw_popups calls this only with rows, and an out-of-range selection
  // is clamped to the last row.
  const std::size_t s = std::min(app.completion_selected, rows.size() - 1);
  std::vector<Line> lines;
  for (std::size_t i = window_start(s); i < rows.size() && lines.size() < kShown; ++i) {
    const auto& row = *rows[i];
    Line line({Span{fmt::format(" /{} ", row.name), i == s ? highlighted() : TextStyle::bold()},
               Span{row.description, TextStyle::with_fg(colors::kDarkGray)}});
    // Rows from a plugin carry a dim tag saying whether the row is a skill prompt or a command,
    // and naming the plugin.
    if (row.plugin) {
      const bool skill = std::holds_alternative<slash_commands::PromptAction>(row.action) &&
                         std::get<slash_commands::PromptAction>(row.action).skill;
      const TextStyle dim = TextStyle::with_fg(colors::kDarkGray).adding(attr::kDim);
      line.spans.push_back(Span{fmt::format(" [{} · {}]", skill ? "skill" : "command", *row.plugin), dim});
    }
    lines.push_back(std::move(line));
  }
  terminal::draw_paragraph(buffer, inner, lines);
}

void draw_file_results(const App& app, terminal::Buffer& buffer, const Rect& area) {
  const auto& search = app.file_search;
  // A query ending in "/" is browsing folders, so the title says enter drills in.
  const bool folders = search.mention && search.mention->query.ends_with('/');
  const Rect inner = boxed(buffer, area, folders ? " folders — tab completes, enter drills in "
                                                 : " files — tab completes, enter inserts ");
  const auto& matches = search.matches();
  // Called only when the search reports a count above zero; the selection is clamped as for
  // completions.
  const std::size_t s = std::min(search.selected, matches.size() - 1);
  std::vector<Line> lines;
  for (std::size_t i = window_start(s); i < matches.size() && lines.size() < kShown; ++i) {
    // A file name is outside text: its control characters must not reach the terminal.
    const std::string shown = blank_controls(matches[i].path);
    // Folders get a trailing "/" after the name.
    lines.push_back(Line({Span{fmt::format(" {}{} ", shown, matches[i].folder ? "/" : ""),
                               i == s ? highlighted() : TextStyle::bold()}}));
  }
  terminal::draw_paragraph(buffer, inner, lines);
}

}  // namespace

std::uint16_t popup_height(const App& app) {
  const std::size_t c = completions(app).size();
  // Up to six rows plus two border rows, e.g. 3 completions and 9 files give max(5, 8) = 8.
  std::size_t h = c == 0 ? 0 : std::min(c, kShown) + 2;
  const std::size_t f = app.file_search.mention ? app.file_search.count() : 0;
  if (f > 0) h = std::max(h, std::min(f, kShown) + 2);
  return static_cast<std::uint16_t>(h);
}

void draw_popups(const App& app, terminal::Buffer& buffer, const Rect& area) {
  // An empty area, such as one of height 0, draws nothing.
  if (area.empty()) return;
  const auto rows = completions(app);
  if (!rows.empty()) draw_completions(app, buffer, area, rows);
  if (app.file_search.mention && app.file_search.count() > 0) draw_file_results(app, buffer, area);
}

}  // namespace vesk::tui::draw
