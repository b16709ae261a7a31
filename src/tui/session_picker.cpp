/*
 * Runs the resume chooser. Picker holds the offered sessions, the typed filter, the selection and
 * the scope flag. rows() rebuilds the visible list from that state on every call rather than
 * caching it. handle_key changes the state and reports open or cancel. draw paints the titled
 * list, two lines per session, and the filter line from a fresh rows() call. pick_session enters
 * the full screen and runs a loop that redraws before each wait for an event. It leaves the screen
 * before returning, so a terminal error on leaving replaces a choice already made.
 */
#include "tui/session_picker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/rfc3339.hpp"
#include "support/utf8.hpp"
#include "terminal/block.hpp"
#include "terminal/event_source.hpp"
#include "terminal/full_screen.hpp"
#include "terminal/layout.hpp"
#include "terminal/paragraph.hpp"
#include "tui/status_line.hpp"
#include "tui/text_fold.hpp"

namespace vesk::tui::session_picker {
namespace {

using terminal::KeyCode;
using terminal::Line;
using terminal::Rect;
using terminal::Span;
using terminal::TextStyle;
namespace colors = terminal::colors;

// Drops the last UTF-8 character, not the last byte, by stepping back over continuation bytes
// (10xxxxxx) to the lead byte. For "né" (6E C3 A9), cut starts at A9, steps back to C3, and both
// bytes are erased, leaving "n". Empty text is left as is.
void remove_last_char(std::string& text) {
  if (text.empty()) return;
  std::size_t cut = text.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.erase(cut);
}

}  // namespace

// A session belongs to this project only when its directory equals the project exactly and it has
// at least one turn. So a stored session with zero turns stays hidden outside the all scope, even
// in this directory.
bool Picker::in_project(const ResumeChoice& row) const { return row.cwd && *row.cwd == project_ && row.turns != 0; }

std::vector<const ResumeChoice*> Picker::rows() const {
  // The query is trimmed and lower-cased once per call. A filter of only blanks trims to empty and
  // narrows nothing, while "  rename the  " matches "Rename the Parser".
  const std::string query = lower_case(support::utf8::trim_white_space(support::utf8::decode_lossy(filter)));
  std::vector<const ResumeChoice*> out;
  for (const auto& row : rows_) {
    if (!all && !in_project(row)) continue;
    // A row stays when the query occurs in the timestamp text, the directory or the summary, all
    // lower-cased. A missing directory is searched as empty text.
    if (!query.empty() && lower_case(row.updated_at).find(query) == std::string::npos &&
        lower_case(row.cwd.value_or("")).find(query) == std::string::npos &&
        lower_case(row.summary).find(query) == std::string::npos) {
      continue;
    }
    // The pointers lead into rows_, so they are valid only while this Picker lives.
    out.push_back(&row);
  }
  return out;
}

PickerAction Picker::handle_key(const terminal::KeyEvent& key) {
  const auto shown = rows();
  const std::size_t n = shown.size();
  // selected can point past the list after typing or a scope change shrinks it, so it is clamped
  // here instead of being stored clamped. With 2 rows and selected 5, s is 1. With no rows, s is 0
  // and every use below checks n first.
  const std::size_t s = n == 0 ? 0 : std::min(selected, n - 1);
  switch (key.code) {
    case KeyCode::backspace:
      remove_last_char(filter);
      selected = 0;
      return {};
    case KeyCode::enter:
      if (n > 0) return {PickerAction::Kind::open, shown[s]->id};
      return {};
    case KeyCode::up:
      // Up from the first row wraps to the last.
      if (n > 0) selected = s == 0 ? n - 1 : s - 1;
      return {};
    case KeyCode::down:
    case KeyCode::tab:
      // Down and Tab move forward and wrap to the first row through the modulo.
      if (n > 0) selected = (s + 1) % n;
      return {};
    case KeyCode::escape:
      return {PickerAction::Kind::cancel, std::nullopt};
    case KeyCode::character:
      // Only a bare Ctrl+A toggles the scope. Any other chord, Ctrl+C included, appends its
      // character to the filter.
      if (key.mods.control && !key.mods.alt && !key.mods.shift && (key.ch == U'a' || key.ch == U'A')) {
        all = !all;
      } else {
        support::utf8::append(filter, key.ch);
      }
      // The list under the selection has changed, so the selection restarts at the top.
      selected = 0;
      return {};
    default:
      return {};
  }
}

std::string age(std::string_view updated_at, std::chrono::system_clock::time_point now) {
  const auto at = support::parse_rfc3339(updated_at);
  if (!at) return "unknown time";
  // A timestamp ahead of the clock gives a negative difference, which is clamped to zero and reads
  // "now".
  const auto seconds = std::max<std::int64_t>(std::chrono::floor<std::chrono::seconds>(now - *at).count(), 0);
  if (seconds < 60) return "now";
  // Units truncate. For example, 3599 seconds shows "59m" and 7199 seconds shows "1h".
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h", seconds / 3600);
  if (seconds < 604800) return fmt::format("{}d", seconds / 86400);
  return fmt::format("{}w", seconds / 604800);
}

void draw(terminal::Buffer& frame, const Picker& picker, std::chrono::system_clock::time_point now) {
  const Rect area = terminal::area_of(frame);
  // The last two rows are kept for the filter line; the list gets the rest, at least three.
  const auto parts = terminal::split_vertical(area, {terminal::Constraint::min(3), terminal::Constraint::length(2)});
  const Rect list = parts[0];
  terminal::Block block;
  block.title = Line::plain(picker.all ? " resume — all projects; ctrl+a current project "
                                       : " resume — current project; ctrl+a all projects ");
  block.draw(frame, list);
  const Rect inner = block.inner(list);

  const auto rows = picker.rows();
  std::vector<Line> lines;
  if (rows.empty()) {
    lines.push_back(Line::plain(" no sessions match — backspace to widen the filter", TextStyle::with_fg(colors::kDarkGray)));
  } else {
    const std::size_t h = list.height;
    // Each session takes two lines, and fit is how many sessions show. With a list height h of 12,
    // fit = (12 - 3) / 2 = 4. At a height of 3 or less, one session still shows.
    const std::size_t fit = std::max<std::size_t>(1, (h > 3 ? h - 3 : 0) / 2);
    const std::size_t s = std::min(picker.selected, rows.size() - 1);
    // The window stays at the top until the selection passes the last fitting row. Then it scrolls
    // so the selection is the bottom entry: with fit 4 and s 6, first is 3 and rows 3 to 6 are
    // drawn.
    const std::size_t first = s >= fit ? s - (fit - 1) : 0;
    for (std::size_t i = first; i < rows.size() && i < first + fit; ++i) {
      const auto& row = *rows[i];
      const bool sel = i == s;
      // Stored prompts and directories are outside text: no control
      // character of theirs reaches the terminal.
      lines.push_back(Line::plain(fmt::format("{} {}", sel ? ">" : " ", draw::blank_controls(row.summary)),
                                  sel ? TextStyle{colors::kCyan, std::nullopt, terminal::attr::kBold, 0}
                                      : TextStyle::bold()));
      std::string second = fmt::format("     {}", age(row.updated_at, now));
      // Only the all scope names the directory, since in the project scope every row shares it.
      if (picker.all) second += fmt::format("  ·  {}", row.cwd ? draw::blank_controls(*row.cwd) : "unknown directory");
      lines.push_back(Line::plain(std::move(second), TextStyle::with_fg(sel ? colors::kCyan : colors::kDarkGray)));
    }
  }
  terminal::draw_paragraph(frame, inner, lines);

  const Rect bottom = parts[1];
  // The filter line is drawn only when the split left room for it.
  if (bottom.height > 0) {
    terminal::draw_line(frame, {bottom.x, bottom.y}, bottom.width,
                        Line({Span{" filter ", TextStyle::with_fg(colors::kDarkGray)},
                              Span{draw::blank_controls(picker.filter), TextStyle::bold()},
                              Span{"▏", TextStyle::with_fg(colors::kCyan)}}));
  }
}

namespace {

// Draws, waits for an event, and repeats until a choice, Esc or the end of input.
std::expected<std::optional<protocol::SessionId>, terminal::TerminalError> event_loop(terminal::Screen& screen,
                                                                                     Picker& picker) {
  // Each pass clears and redraws the whole frame before waiting, so a resize or a changed filter
  // shows after the next event.
  terminal::EventSource source;
  auto events = source.take_events();
  while (true) {
    if (auto resized = screen.autoresize(); !resized) return std::unexpected(resized.error());
    screen.frame().clear();
    draw(screen.frame(), picker, std::chrono::system_clock::now());
    if (auto shown = screen.present(std::nullopt); !shown) return std::unexpected(shown.error());
    auto item = events.recv();
    if (!item) return std::nullopt;  // the input ended
    if (!*item) return std::unexpected(item->error());
    if (const auto* signal = std::get_if<terminal::SignalEvent>(&**item)) {
      // A request to end leaves the picker as Esc would.
      if (signal->kind != terminal::SignalKind::suspend && signal->kind != terminal::SignalKind::resumed) {
        return std::nullopt;
      }
      // After a resume from suspend, the screen is invalidated so the next present repaints
      // everything.
      if (signal->kind == terminal::SignalKind::resumed) screen.invalidate();
      continue;
    }
    const auto* key = std::get_if<terminal::KeyEvent>(&**item);
    // Key releases and any other event kinds are skipped without a redraw change.
    if (!key || key->kind == terminal::KeyKind::release) continue;
    const auto action = picker.handle_key(*key);
    if (action.kind == PickerAction::Kind::cancel) return std::nullopt;
    if (action.kind == PickerAction::Kind::open) return action.id;
  }
}

}  // namespace

std::expected<std::optional<protocol::SessionId>, terminal::TerminalError> pick_session(
    std::vector<ResumeChoice> rows, std::string project, bool all) {
  Picker picker(std::move(rows), std::move(project), all);
  auto screen = terminal::enter();
  if (!screen) return std::unexpected(screen.error());
  auto result = event_loop(*screen, picker);
  // The screen is left even when the loop failed. A failure to leave is returned instead of the
  // loop's result.
  if (auto left = terminal::leave(*screen); !left) return std::unexpected(left.error());
  return result;
}

}  // namespace vesk::tui::session_picker
