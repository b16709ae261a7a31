/*
 * Draws the modal overlays: the background task's output viewer, the model, provider and MCP
 * pickers, the rewind and plan review panels, and the subagent bars and list. Each height function
 * builds its rows with the same helpers its draw function uses (picker_rows, mcp_detail,
 * settle_reason_rows), so the space it asks for matches what is drawn. Most panels clear their
 * area and draw a cyan border through block_inner, then hand a list of Lines to draw_paragraph for
 * the inner rectangle. Two draw functions also write back into App: the task viewer stores its
 * clamped scroll position, and the subagent list stores the screen row of each agent so a click
 * can be mapped to an agent.
 */
#include "tui/overlays.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/utf8.hpp"
#include "terminal/block.hpp"
#include "terminal/grapheme.hpp"
#include "terminal/paragraph.hpp"
#include "tui/pickers.hpp"
#include "tui/plan_review.hpp"
#include "tui/status_line.hpp"
#include "tui/word_wrap.hpp"

namespace vesk::tui::draw {

// Saturates instead of wrapping: 70000 becomes 65535, while 300 stays 300.
std::uint16_t clamp16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, UINT16_MAX)); }

namespace {

using terminal::Line;
using terminal::Rect;
using terminal::Span;
using terminal::TextStyle;
namespace colors = terminal::colors;
namespace attr = terminal::attr;

using terminal::fg;
// The highlight of a chosen row is black on cyan, with optional attributes such as bold on top.
TextStyle selected(std::uint8_t attrs = 0) { return TextStyle{colors::kBlack, colors::kCyan, attrs, 0}; }

// Rows a picker takes besides its list: the top and bottom border, plus a filter line that only
// the model and provider pickers draw.
std::size_t picker_chrome(const App& app) { return app.picker && app.picker->kind == Picker::Kind::mcp ? 2 : 3; }

const char* picker_title(Picker::Kind kind) {
  switch (kind) {
    case Picker::Kind::models: return " models — type to filter, enter switches, esc cancels ";
    case Picker::Kind::providers: return " providers — type to filter, enter switches, esc cancels ";
    case Picker::Kind::mcp: return " mcp servers — space enable/disable, x remove, i auth, r refresh, esc closes ";
  }
  // Reached only for a kind value outside the three enumerators; the block is then drawn without a
  // title.
  return "";
}

// Clears the area first so nothing underneath shows through the panel, draws the titled border,
// and returns the rectangle inside it.
Rect block_inner(terminal::Buffer& buffer, const Rect& area, std::string_view title, terminal::Color border) {
  terminal::clear_area(buffer, area);
  terminal::Block block;
  block.title = Line::plain(std::string(title));
  block.border_style = fg(border);
  block.draw(buffer, area);
  return block.inner(area);
}

// The first of `shown` rows of a list of `count` with `selected` kept visible last.
std::size_t window_start(std::size_t selected, std::size_t shown) {
  // With selected 15 and shown 10 the list starts at 6, so rows 6 to 15 show with 15 last; a
  // selection of 3 starts at 0. The shown == 0 test keeps shown - 1 from underflowing.
  return shown == 0 || selected < shown ? 0 : selected - (shown - 1);
}

// A failure as the server's row shows it: the row names the server already.
std::string_view without_server(std::string_view failure, const McpServerStatus& server) {
  // The prefix is stripped only when the failure begins with exactly this text, trailing space
  // included; any other failure is kept as it is.
  const std::string named = fmt::format("MCP server `{}` from plugin `{}` ", server.name, server.plugin);
  if (failure.starts_with(named)) failure.remove_prefix(named.size());
  return failure;
}

// Longest failure a row shows whole. A longer one (a program's last words
// among them) is in the transcript, where it was said when the start failed:
// the row says so rather than cut it.
constexpr std::size_t kWholeFailureColumns = 48;

std::string failure_shown(std::string_view failure, const McpServerStatus& server) {
  const std::string_view reason = without_server(failure, server);
  // A reason is shown whole only when it has no newline and at most 48 characters, counted as
  // UTF-8 characters; control characters are blanked first.
  if (reason.find('\n') == std::string_view::npos && support::utf8::count_chars(reason) <= kWholeFailureColumns) {
    return blank_controls(reason);
  }
  return "its reason is in the transcript";
}

}  // namespace

// Only one of the three loops adds anything, because each filtered list is empty unless the open
// picker is of that kind. A model row's text is its id plus its context in thousands, using
// integer division, so 131072 shows as "131k context"; current marks the active model or provider.
std::vector<PickerRow> picker_rows(const App& app) {
  std::vector<PickerRow> rows;
  for (const auto* m : picker_models(app)) {
    std::string text = m->id;
    if (m->context_window) text += fmt::format("  ·  {}k context", *m->context_window / 1000);
    rows.push_back({m->display_name, std::move(text), m->id == app.model});
  }
  for (const auto* p : picker_providers(app)) rows.push_back({p->label, p->route, app.provider && *app.provider == p->route});
  for (const auto* s : picker_mcp(app)) {
    std::string state;
    const auto start = app.mcp_starts.find(s->name);
    const bool starting = start != app.mcp_starts.end() && start->second.state == McpStart::State::starting;
    const bool failed = start != app.mcp_starts.end() && start->second.state == McpStart::State::failed;
    // The order sets which state wins: a recorded activity message (such as an error from a
    // toggle) outranks disabled, which outranks stale, then not trusted, failed, starting, and
    // finally placement or sign-in.
    if (auto activity = mcp_activity(app, s->name)) {
      state = *activity;
    } else if (!s->enabled) {
      state = "disabled — space to enable";
    } else if (!s->stale.empty() && !starting && !failed) {
      // It answers from the code it started with, whatever the files say now.
      state = s->stale;
    } else if (!s->trusted) {
      // A server of this session starts again on `r` once trusted; one
      // held back from its start waits for the next session.
      state = fmt::format("held back — vesk plugin trust {}{}", s->plugin,
                          start != app.mcp_starts.end() ? ", then r" : ", then a new session");
    } else if (failed) {
      state = fmt::format("failed — {}", failure_shown(start->second.failure, *s));
    } else if (starting) {
      state = "starting…";
    } else if (!s->remote) {
      state = s->placement.empty() ? std::string("local") : s->placement;
    } else {
      state = s->signed_in ? "signed in" : "not signed in — i to sign in";
    }
    // For MCP rows the "*" of row_key therefore means ready to use, not chosen: enabled, trusted,
    // not stale, signed in if remote, and neither failed nor starting.
    const bool ready =
        s->enabled && s->trusted && s->stale.empty() && (!s->remote || s->signed_in) && !failed && !starting;
    rows.push_back({s->name, fmt::format("{}  ·  {}", s->description, state), ready});
  }
  return rows;
}

// Decodes the text lossily, then folds each run of whitespace into one space and drops leading
// whitespace; trailing whitespace leaves one space. With number 2, "  fix\n\n the tests " becomes
// " 3. fix the tests ". A position that does not decode is copied one byte at a time.
std::string rewind_label(std::uint64_t number, std::string_view text) {
  std::string folded;
  bool space = false;
  const std::string valid = support::utf8::decode_lossy(text);
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto d = support::utf8::decode_at(valid, pos);
    const std::size_t len = d ? d->length : 1;
    if (d && support::utf8::is_white_space(d->code_point)) {
      space = true;
    } else {
      if (space && !folded.empty()) folded += ' ';
      space = false;
      folded.append(valid, pos, len);
    }
    pos += len;
  }
  if (space && !folded.empty()) folded += ' ';
  return fmt::format(" {}. {}", number + 1, folded);
}

namespace {

// " * name ": the start of a picker row, before its text.
std::string row_key(const PickerRow& row) {
  // A current row starts with "*" and any other row with a blank in that place, so the keys line
  // up.
  return fmt::format(" {} {} ", row.current ? "*" : " ", blank_controls(row.key));
}

// Where an MCP server runs, and why, is often longer than its row: when the
// highlighted row is cut at `inner_width`, its whole text follows the list,
// wrapped.
std::vector<Line> mcp_detail(const App& app, const std::vector<PickerRow>& rows, std::size_t inner_width) {
  // Only the MCP picker gets detail lines. The selection is clamped to the last row, and nothing
  // is added when the key and the whole text fit in `inner_width`. Otherwise the text is wrapped
  // under a three-space indent.
  if (!app.picker || app.picker->kind != Picker::Kind::mcp || rows.empty()) return {};
  const PickerRow& row = rows[std::min(app.picker->selected, rows.size() - 1)];
  const std::string text = blank_controls(row.text);
  if (terminal::display_width(row_key(row)) + terminal::display_width(text) <= inner_width) return {};
  std::vector<Line> lines;
  push_block(lines, "   ", text, TextStyle{}, inner_width);
  return lines;
}

// The picker's width inside its border.
std::size_t picker_inner_width(std::size_t width) { return width > 2 ? width - 2 : 0; }

}  // namespace

// Body is the rows, capped at 12 (one line for the "nothing matches" message when the list is
// empty), plus any MCP detail lines; chrome is added and the total capped at half the frame. With
// 20 models in a 40-row frame the height is min(12 + 3, 20) = 15. In a 6-row frame it is min(15,
// 3) = 3, which leaves no room beyond the chrome, so 0 is returned and the picker is not given any
// space.
std::uint16_t picker_height(const App& app, std::uint16_t frame_height, std::uint16_t frame_width) {
  if (!app.picker) return 0;
  const auto rows = picker_rows(app);
  const std::size_t n = rows.size();
  const std::size_t body =
      (n == 0 ? 1 : std::min<std::size_t>(n, 12)) + mcp_detail(app, rows, picker_inner_width(frame_width)).size();
  const std::size_t chrome = picker_chrome(app);
  const std::size_t h = std::min<std::size_t>(body + chrome, frame_height / 2);
  return h > chrome ? clamp16(h) : 0;
}

namespace {

// The reason of a files choice, wrapped to the overlay's inner width (the
// border and a two-column indent taken off), so no part of it is cut.
std::vector<std::string> settle_reason_rows(const rewind::Settle& settling, std::size_t overlay_width) {
  // Four columns go to the two borders and a two-column indent; if the width is 4 or less, one
  // column is still kept so the wrap has room.
  const std::size_t room = overlay_width > 4 ? overlay_width - 4 : 1;
  return wrap_words_by_cells(blank_controls(settling.why), room);
}

}  // namespace

// Seven rows unless the stage says otherwise. Loading takes 3: the borders and "looking…". Settle
// takes 2 plus its wrapped reason rows and choices. Turns takes up to 10 turns plus 2, or 3 with
// no turns. The result is capped at half the frame, and anything under 3 rows gives 0. With 25
// turns in a 30-row frame: min(12, 15) = 12.
std::uint16_t rewind_height(const App& app, std::uint16_t frame_height, std::uint16_t frame_width) {
  if (!app.rewind) return 0;
  std::size_t wanted = 7;
  if (std::holds_alternative<rewind::Loading>(app.rewind->stage)) wanted = 3;
  if (const auto* settling = std::get_if<rewind::Settle>(&app.rewind->stage)) {
    wanted = 2 + settle_reason_rows(*settling, frame_width).size() + rewind::kSettleChoices.size();
  }
  if (std::holds_alternative<rewind::Turns>(app.rewind->stage)) {
    const std::size_t k = app.rewind->turns.size();
    wanted = k == 0 ? 3 : std::min<std::size_t>(k, 10) + 2;
  }
  const std::size_t h = std::min<std::size_t>(wanted, frame_height / 2);
  return h < 3 ? 0 : clamp16(h);
}

// Expects app.task_viewer to be set, since it is read without a check. The first row is the header
// and the rest show the preview, which starts with how many bytes were dropped before its tail.
void draw_task_viewer(App& app, terminal::Buffer& buffer, const Rect& area) {
  if (area.empty()) return;
  const std::string& id = *app.task_viewer;
  std::optional<conversation::TaskPreview> preview;
  if (app.conversation) preview = app.conversation->task_preview(id);
  std::string shown = preview ? fmt::format("[{} bytes omitted]\n{}", preview->dropped, preview->tail)
                              : "Output unavailable (task removed or preview unsupported).";
  std::vector<std::string> lines;
  {
    std::size_t start = 0;
    while (start < shown.size()) {
      auto nl = shown.find('\n', start);
      std::string_view l = std::string_view(shown).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // Strips the carriage return of a CRLF line ending; the last piece has no newline after it,
      // so it keeps its '\r', and blank_controls blanks it.
      if (l.ends_with('\r') && nl != std::string::npos) l.remove_suffix(1);
      lines.push_back(blank_controls(l));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  buffer.set_text({area.x, area.y}, fmt::format(" Shell {} — Escape: close · arrows/PgUp/PgDn · End: tail", blank_controls(id)),
                  terminal::Style{}, area.width);
  const std::size_t h = area.height - 1u;
  // bottom is the first line that shows the tail: 50 lines in 20 rows give 30.
  const std::size_t bottom = lines.size() > h ? lines.size() - h : 0;
  std::size_t start = bottom;
  // An unset task_scroll follows the tail. A set one is clamped to bottom and written back, so 45
  // becomes 30 and scrolling cannot pass the end.
  if (app.task_scroll) {
    app.task_scroll = std::min(*app.task_scroll, bottom);
    start = *app.task_scroll;
  }
  // Records the first line shown this frame.
  app.preview_max_scroll = start;
  for (std::size_t k = 0; k < h && start + k < lines.size(); ++k) {
    buffer.set_text({area.x, clamp16(area.y + 1 + k)}, lines[start + k], terminal::Style{}, area.width);
  }
}

void draw_picker(const App& app, terminal::Buffer& buffer, const Rect& area) {
  // The picker is not drawn in an area narrower than 24 columns.
  if (area.empty() || !app.picker || area.width < 24) return;
  const auto rows = picker_rows(app);
  const Rect inner = block_inner(buffer, area, picker_title(app.picker->kind), colors::kCyan);
  std::vector<Line> lines;
  const bool mcp = app.picker->kind == Picker::Kind::mcp;
  if (!mcp) {
    lines.push_back(Line({Span{" filter ", fg(colors::kDarkGray)}, Span{blank_controls(app.picker->filter), TextStyle::bold()},
                          Span{"▏", fg(colors::kCyan)}}));
  }
  std::vector<Line> detail = mcp_detail(app, rows, inner.width);
  // Rows left for the list: the area's height less the chrome and the detail lines, but at least
  // 1. A 15-row model picker with no detail lines gets 12.
  const std::size_t b = std::max<std::ptrdiff_t>(
      static_cast<std::ptrdiff_t>(area.height) - static_cast<std::ptrdiff_t>(picker_chrome(app) + detail.size()), 1);
  if (rows.empty()) {
    lines.push_back(Line::plain("  nothing matches — backspace to widen", fg(colors::kDarkGray)));
  } else {
    const std::size_t s = std::min(app.picker->selected, rows.size() - 1);
    // The line count includes the filter line in the model and provider pickers, hence the extra 1
    // in the limit.
    for (std::size_t i = window_start(s, b); i < rows.size() && lines.size() < b + (mcp ? 0 : 1); ++i) {
      const bool sel = i == s;
      // Names come from vendors' listings and configuration files: no control characters reach the terminal.
      lines.push_back(Line({Span{row_key(rows[i]), sel ? selected(attr::kBold) : TextStyle::bold()},
                            Span{blank_controls(rows[i].text), sel ? selected() : fg(colors::kDarkGray)}}));
    }
  }
  // Detail lines follow the list inside the same border.
  std::move(detail.begin(), detail.end(), std::back_inserter(lines));
  terminal::draw_paragraph(buffer, inner, lines);
}

namespace {

// Shows up to `rows` turns from window_start, so the selected turn stays on screen; turns that
// changed files get a suffix styled like their row.
std::vector<Line> rewind_turn_lines(const rewind::Rewind& overlay, std::size_t selected_turn, std::size_t rows) {
  std::vector<Line> lines;
  const auto& turns = overlay.turns;
  for (std::size_t i = window_start(selected_turn, rows); i < turns.size() && lines.size() < rows; ++i) {
    const bool sel = i == selected_turn;
    Line line({Span{rewind_label(turns[i].turn, turns[i].text), sel ? selected(attr::kBold) : TextStyle{}}});
    if (turns[i].changed_files) {
      line.spans.push_back(Span{" ·  changed files", sel ? selected(attr::kBold) : fg(colors::kDarkGray)});
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Shows the chosen turn's label when its index is valid, then one line on the files, then the
// choices. The file line shows, in order of precedence: why the files cannot be compared, that the
// check is still running, that nothing changed, or a count with at most the first three paths,
// such as "5 files changed since: a, b, c".
std::vector<Line> rewind_decide_lines(const rewind::Rewind& overlay, const rewind::Decide& deciding) {
  std::vector<Line> lines;
  if (deciding.turn < overlay.turns.size()) {
    const auto& turn = overlay.turns[deciding.turn];
    lines.push_back(Line::plain(rewind_label(turn.turn, turn.text), TextStyle::bold()));
  }
  std::string files;
  if (deciding.unreadable) {
    files = fmt::format("  the files cannot be compared: {}", *deciding.unreadable);
  } else if (!deciding.files) {
    files = "  checking what changed…";
  } else if (deciding.files->empty()) {
    files = "  no file changes since this turn";
  } else {
    const auto& paths = *deciding.files;
    std::string listed;
    for (std::size_t i = 0; i < paths.size() && i < 3; ++i) listed += (i == 0 ? "" : ", ") + paths[i];
    files = fmt::format("  {} file{} changed since: {}", paths.size(), paths.size() == 1 ? "" : "s", listed);
  }
  lines.push_back(Line::plain(std::move(files), fg(colors::kDarkGray)));
  const auto choices = overlay.choices();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const auto& choice = choices[i];
    TextStyle style;
    // A choice with a note is grey even when it is the selected choice, so it never takes the
    // highlight.
    if (choice.note) style = fg(colors::kDarkGray);
    else if (i == deciding.choice) style = selected(attr::kBold);
    Line line({Span{fmt::format(" {} ", choice.label), style}});
    if (choice.note) line.spans.push_back(Span{fmt::format("— {}", *choice.note), fg(colors::kDarkGray)});
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

// The stage picks both the title and the lines: the turn list, the decision, the settle choices
// with a "›" at the selected one, or "looking…" for any other stage.
void draw_rewind(const App& app, terminal::Buffer& buffer, const Rect& area) {
  if (area.empty() || !app.rewind || area.width < 24) return;
  const auto& overlay = *app.rewind;
  const char* title = " go back to ";
  std::vector<Line> lines;
  if (const auto* list = std::get_if<rewind::Turns>(&overlay.stage)) {
    title = " go back to — enter chooses, esc cancels ";
    // Two rows go to the border; at least one turn is always listed.
    const std::size_t rows = std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(area.height) - 2, 1);
    lines = rewind_turn_lines(overlay, list->selected, rows);
  } else if (const auto* deciding = std::get_if<rewind::Decide>(&overlay.stage)) {
    title = " put back — enter confirms, esc goes back ";
    lines = rewind_decide_lines(overlay, *deciding);
  } else if (const auto* settling = std::get_if<rewind::Settle>(&overlay.stage)) {
    title = " the files are in neither state — enter chooses ";
    for (auto& row : settle_reason_rows(*settling, area.width)) {
      lines.push_back(Line::plain(fmt::format("  {}", row), fg(colors::kDarkGray)));
    }
    for (std::size_t i = 0; i < rewind::kSettleChoices.size(); ++i) {
      const bool sel = i == settling->choice;
      lines.push_back(Line::plain(fmt::format(" {} {} ", sel ? "›" : " ", rewind::kSettleChoices[i]),
                                  sel ? selected(attr::kBold) : TextStyle::bold()));
    }
  } else {
    lines.push_back(Line::plain("  looking…", fg(colors::kDarkGray)));
  }
  // The border is drawn after the lines are built; block_inner clears the area first.
  const Rect inner = block_inner(buffer, area, title, colors::kCyan);
  terminal::draw_paragraph(buffer, inner, lines);
}

// While a note is being typed (app.plan_note is set), the border is cyan and the selected choice
// is bold cyan text rather than the inverted highlight; otherwise the border is yellow. The hints
// row comes last, and its keys are black-on-yellow badges.
void draw_plan_review(const App& app, terminal::Buffer& buffer, const Rect& area) {
  if (area.empty() || !app.plan_review || area.width < 24) return;
  const bool typing = app.plan_note;
  const Rect inner = block_inner(buffer, area,
                                 typing ? " what should change? — enter sends the plan back, esc goes back "
                                        : " carry the plan out — ↑↓ picks, enter confirms ",
                                 typing ? colors::kCyan : colors::kYellow);
  std::vector<Line> lines;
  for (std::size_t i = 0; i < plan_review::kChoices.size(); ++i) {
    const bool sel = i == app.plan_choice;
    const TextStyle style = !sel ? TextStyle::bold() : typing ? fg(colors::kCyan).adding(attr::kBold) : selected(attr::kBold);
    lines.push_back(Line::plain(fmt::format(" {} {} ", sel ? "›" : " ", plan_review::kChoices[i]), style));
  }
  Line hints;
  const auto add_hint = [&](const char* key, const char* what) {
    hints.spans.push_back(Span{fmt::format("  {} ", key), TextStyle{colors::kBlack, colors::kYellow, 0, 0}});
    hints.spans.push_back(Span{fmt::format(" {}", what), fg(colors::kGray)});
  };
  if (typing) {
    add_hint("esc", "back to the plan");
  } else {
    add_hint("ctrl+g", "edit in vim");
    add_hint("esc", "cancel");
  }
  lines.push_back(std::move(hints));
  terminal::draw_paragraph(buffer, inner, lines);
}

// Looks up the viewed subagent by id; if two entries share the id the last one is used. Nothing is
// drawn when no subagent is viewed or its id is not in the list. The top bar shows the agent's id,
// its title and its status, or "running" when it has none.
void draw_subagent_view_bars(const App& app, terminal::Buffer& buffer, const Rect& top, const Rect& status) {
  const conversation::SubagentView* view = nullptr;
  for (const auto& v : app.subagents) {
    if (app.viewed_subagent && v.agent_id == *app.viewed_subagent) view = &v;
  }
  if (!view) return;
  if (!top.empty()) {
    terminal::clear_area(buffer, top);
    terminal::draw_line(buffer, {top.x, top.y}, top.width,
                        Line::plain(fmt::format(" {} · {} · {}", view->agent_id, subagent_title(subagent_label(*view)),
                                                view->status.value_or("running")),
                                    fg(colors::kCyan)));
  }
  if (!status.empty()) {
    terminal::clear_area(buffer, status);
    terminal::draw_line(buffer, {status.x, status.y}, status.width,
                        Line::plain(" Ctrl+O full/compact · Ctrl+G next agent · Esc/q back ", fg(colors::kDarkGray)));
  }
}

// The box is at most 72 columns wide and four less than the frame, and it is centred. Its height
// is the number of subagents plus 3 (two borders and the hint row), also at most four less than
// the frame. A frame of 100 by 30 with 5 subagents gives a 72-by-8 box at x 14, y 11. A box with
// no row for a subagent is not drawn.
void draw_subagent_list(App& app, terminal::Buffer& buffer, const Rect& frame) {
  if (!app.subagent_list) return;
  const std::size_t w = std::min<std::size_t>(frame.width > 4 ? frame.width - 4 : 0, 72);
  const std::size_t h = std::min<std::size_t>(frame.height > 4 ? frame.height - 4 : 0, app.subagents.size() + 3);
  if (w < 4 || h <= 3) return;
  const Rect box{clamp16(frame.x + (frame.width - w) / 2), clamp16(frame.y + (frame.height - h) / 2), clamp16(w), clamp16(h)};
  const Rect inner = block_inner(buffer, box, " Subagents ", colors::kDefault);
  // Rebuilt on every draw, so each entry pairs the screen row drawn this frame with its agent id,
  // for clicks.
  app.subagent_rows.clear();
  // The inner area's last row holds the hints, so r rows are left for agents.
  const std::size_t r = inner.height >= 2 ? inner.height - 1u : 0;
  const std::size_t s = app.subagents.empty() ? 0 : std::min(*app.subagent_list, app.subagents.size() - 1);
  for (std::size_t i = window_start(s, r), k = 0; i < app.subagents.size() && k < r; ++i, ++k) {
    const auto& v = app.subagents[i];
    // Each row is cut to the inner width, and a "›" marks the selected agent.
    const std::string text = shorten(fmt::format("{} {} · {} · {}", i == s ? "›" : " ", subagent_title(subagent_label(v)),
                                                 v.agent_id, v.status.value_or("running")),
                                     inner.width);
    const auto y = clamp16(inner.y + k);
    terminal::draw_line(buffer, {inner.x, y}, inner.width,
                        Line::plain(text, i == s ? TextStyle{colors::kCyan, std::nullopt, attr::kBold, 0} : TextStyle{}));
    app.subagent_rows.emplace_back(y, v.agent_id);
  }
  if (inner.height >= 1) {
    terminal::draw_line(buffer, {inner.x, clamp16(inner.y + inner.height - 1)}, inner.width,
                        Line::plain(" ↑↓ select · Enter/click open · Esc close ", fg(colors::kDarkGray)));
  }
}

}  // namespace vesk::tui::draw
