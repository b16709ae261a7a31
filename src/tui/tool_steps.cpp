// StepRenderer's steps of tool calls: a run of calls as one step, with its
// glyph, title and header, and (when open) each call's detail and result.
#include "tui/step_renderer.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/utf8.hpp"
#include "tui/tool_display.hpp"
#include "tui/word_wrap.hpp"

namespace vesk::tui::draw {
namespace {

using protocol::ToolStatus;
using terminal::Color;
using terminal::Line;
using terminal::Span;
using terminal::TextStyle;
namespace colors = terminal::colors;

using terminal::fg;

enum class Chevron : std::uint8_t { none, open, closed };

// Orders outcomes from best to worst: running -1, Ok 0, Cancelled 1, Denied 2, Error 3. An Ok call
// whose command was stopped ranks with errors.
int rank(const Cell::Tool& t) {
  if (!t.status) return -1;
  switch (*t.status) {
    case ToolStatus::Error: return 3;
    case ToolStatus::Denied: return 2;
    case ToolStatus::Cancelled: return 1;
    case ToolStatus::Ok:
      return t.command_stopped ? 3 : 0;
  }
  return 0;
}

Glyph glyph_of_status(std::optional<ToolStatus> status) {
  // No status means the call still runs, shown as a magenta ellipsis.
  if (!status) return {"…", colors::kMagenta};
  switch (*status) {
    case ToolStatus::Ok: return {"✓", colors::kGreen};
    case ToolStatus::Error: return {"✗", colors::kRed};
    case ToolStatus::Denied: return {"⊘", colors::kYellow};
    case ToolStatus::Cancelled: return {"–", colors::kDarkGray};
  }
  return {"✓", colors::kGreen};
}

// The glyph of several calls: running wins, else the worst status.
Glyph glyph_of(std::span<const Cell::Tool* const> run) {
  // One running call decides at once; otherwise ties keep the earlier call, and an empty run shows
  // success.
  const Cell::Tool* worst = nullptr;
  for (const auto* t : run) {
    if (t->running()) return glyph_of_status(std::nullopt);
    if (!worst || rank(*t) > rank(*worst)) worst = t;
  }
  // A command that was stopped is no success, though its call was.
  if (worst && worst->command_stopped) return glyph_of_status(ToolStatus::Error);
  return glyph_of_status(worst ? worst->status : std::optional<ToolStatus>(ToolStatus::Ok));
}

Line header(std::string_view glyph, std::string_view title, std::string_view detail, Chevron chevron, TextStyle style) {
  // Glyph and title share the status colour, with the title in bold; the detail and the chevron
  // are always dark gray.
  Line line({Span{fmt::format("{} ", glyph), style}, Span{std::string(title), style.adding(terminal::attr::kBold)}});
  if (!detail.empty()) {
    line.spans.push_back(Span{" ", {}});
    line.spans.push_back(Span{std::string(detail), fg(colors::kDarkGray)});
  }
  if (chevron != Chevron::none) line.spans.push_back(Span{chevron == Chevron::open ? "  ▾" : "  ▸", fg(colors::kDarkGray)});
  return line;
}

bool is_git_command(std::string_view headline) {
  const auto rest = support::utf8::trim_white_space_start(headline);
  // After leading white space the text must be exactly git, or git followed by white space, so
  // gitfoo does not count; decoding at byte 3 lets non-ASCII white space qualify.
  if (!rest.starts_with("git")) return false;
  if (rest.size() == 3) return true;
  const auto d = support::utf8::decode_at(rest, 3);
  return d && support::utf8::is_white_space(d->code_point);
}

std::string last_component(std::string_view headline) {
  std::string_view h = headline;
  while (h.ends_with('/')) h.remove_suffix(1);
  const auto slash = h.rfind('/');
  const auto name = slash == std::string_view::npos ? h : h.substr(slash + 1);
  return name.empty() ? std::string(headline) : std::string(name);
}

// Whether this call, in the compact transcript, opens the step it is in. A
// shell step opens for the last command, for git and when it failed; others
// while running, when they failed, and as the table says once they succeeded.
bool opens(const Cell::Tool& t, bool last_bash) {
  const bool failed =
      t.status && (*t.status == ToolStatus::Error || *t.status == ToolStatus::Denied || t.command_stopped);
  const ToolDisplay& d = display_of(t.name);
  if (d.body == Body::shell) return last_bash || is_git_command(t.headline) || failed;
  if (t.running() || failed) return true;
  if (t.status != ToolStatus::Ok) return false;
  return d.open == OpenWhenOk::yes || (d.open == OpenWhenOk::with_result && t.result);
}

StepTitle title_of(ToolRun run) {
  // run must hold at least one call.
  const Cell::Tool& first = *run[0];
  const bool any_running = std::ranges::any_of(run, [](const auto* t) { return t->running(); });
  const bool same_name = std::ranges::all_of(run, [&](const auto* t) { return t->name == first.name; });
  int worst = -1;
  for (const auto* t : run) worst = std::max(worst, rank(*t));
  const auto [verb_text, noun] = verb(first.name);
  // Calls of different tools form a step titled by count, such as Explored with 3 steps, whatever
  // their own verbs.
  if (!same_name) return {any_running ? "Exploring" : "Explored", fmt::format("{} steps", run.size())};
  const ToolDisplay& d = display_of(first.name);
  std::string title(verb_text);
  // A running title beats a failed one, and the failed title needs rank 3, an error or a stopped
  // command; Denied alone keeps the verb. Example: one failed bash call is titled Failed.
  if (any_running && !d.running.empty()) {
    title = d.running;
  } else if (worst == 3 && !d.failed.empty()) {
    title = d.failed;
  }
  // One call shows its headline as the detail; several show a count, such as 3 commands.
  return {std::move(title), run.size() == 1 ? first.headline : fmt::format("{} {}", run.size(), noun)};
}

}  // namespace

void StepRenderer::run(const std::vector<Cell>& cells, std::size_t i, std::size_t n, bool toggled, bool last_bash,
                       RenderedTranscript& out) const {
  std::vector<const Cell::Tool*> run;
  // Every cell from i to i+n-1 must hold a tool call.
  for (std::size_t k = i; k < i + n; ++k) run.push_back(cells[k].get_if<Cell::Tool>());
  const Cell::Tool& first = *run[0];
  const bool full = settings_.full;
  const bool expandable = n > 1 || has_compact_detail(first);
  bool open = full;
  if (!full) {
    // In the compact transcript the step opens if any call asks to, and toggled flips that.
    open = std::ranges::any_of(run, [&](const auto* t) { return opens(*t, last_bash); });
    if (toggled) open = !open;
  }
  // Only compact steps with something to expand take clicks; in the full transcript nothing
  // toggles.
  const bool clickable = !(full || (n == 1 && !has_compact_detail(first)));

  const Glyph glyph = glyph_of(run);
  const StepTitle title = title_of(run);
  std::vector<Line> lines;
  std::vector<SelectionBounds> bounds;
  // Shell steps have their own layout; the full transcript shows a non-shell step's first call as
  // a status line followed by its whole detail.
  if (is_shell(first.name)) {
    shell_step(lines, bounds, first, glyph, title, open, expandable);
  } else if (full) {
    lines.push_back(Line({Span{fmt::format("    {} ", glyph.text), fg(glyph.color)},
                          Span{first.headline, fg(colors::kDarkGray)}}));
    tool_detail(lines, bounds, first, true);
  } else {
    const Chevron chevron = expandable ? (open ? Chevron::open : Chevron::closed) : Chevron::none;
    lines.push_back(header(glyph.text, title.title, title.detail, chevron, fg(glyph.color)));
    if (open) body(lines, bounds, run);
  }
  // bounds is padded to one entry per line so each row can be checked; only rows with a selection
  // bound are copied into out.bounds, under their absolute row.
  bounds.resize(std::max(bounds.size(), lines.size()));
  const std::size_t base = out.lines.size();
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // Every row of a clickable step maps back to the step's first cell i.
    if (clickable) out.run_rows.emplace_back(base + k, i);
    out.lines.push_back(std::move(lines[k]));
    if (bounds[k]) out.bounds[base + k] = *bounds[k];
  }
  // An empty line closes each step.
  out.lines.emplace_back();
}

void StepRenderer::tool_detail(std::vector<Line>& lines, std::vector<SelectionBounds>& bounds, const Cell::Tool& cell,
                               bool full) const {
  const ToolDisplay& d = display_of(cell.name);
  // Shell calls render only their output here; shell_step shows the command.
  if (d.body == Body::shell) {
    shell_output(lines, cell, full);
    return;
  }
  const TextStyle gray = fg(colors::kDarkGray);
  const std::string indent = "      ";
  // In the compact transcript a quiet tool such as edit shows no detail line.
  if (!cell.detail.empty() && (full || !d.quiet)) push_block(lines, indent, cell.detail, gray, w_);
  // A call without a result stops after its detail.
  if (!cell.result) return;
  const std::string& output = *cell.result;
  switch (d.body) {
    case Body::diff:
      push_diff_block(lines, bounds, indent, output, w_, settings_.theme);
      break;
    case Body::patch:
      patch_sections(lines, bounds, output);
      break;
    case Body::on_full:
      if (full) push_block(lines, indent, output, gray, w_);
      break;
    case Body::output:
      push_block(lines, indent, output, gray, w_);
      break;
    case Body::shell:
      break;
  }
}

void StepRenderer::shell_step(std::vector<Line>& lines, std::vector<SelectionBounds>& bounds, const Cell::Tool& first,
                              const Glyph& glyph, const StepTitle& title, bool open, bool expandable) const {
  if (!open) {
    lines.push_back(header(glyph.text, title.title, title.detail, expandable ? Chevron::closed : Chevron::none,
                           fg(glyph.color)));
    return;
  }
  const std::string prefix = fmt::format("{} {} ", glyph.text, title.title);
  // The command, its detail or else its headline, is wrapped with the glyph and title as the
  // prefix of its first line.
  push_block(lines, prefix, first.detail.empty() ? first.headline : first.detail, {}, w_);
  // lines must be empty on entry, as run passes it, so front() is the command's first line, which
  // carries the open chevron.
  if (!settings_.full && expandable) lines.front().spans.push_back(Span{"  ▾", fg(colors::kDarkGray)});
  tool_detail(lines, bounds, first, settings_.full);
}

void StepRenderer::body(std::vector<Line>& lines, std::vector<SelectionBounds>& bounds, ToolRun run) const {
  const TextStyle gray = fg(colors::kDarkGray);
  const std::size_t n = run.size();
  // A single call's headline is already in the header, so only its detail follows.
  if (n == 1) {
    tool_detail(lines, bounds, *run[0], false);
    return;
  }
  const bool same_name = std::ranges::all_of(run, [&](const auto* t) { return t->name == run[0]->name; });
  // Calls of one tool each get their own status glyph and headline, with a blank line between
  // calls.
  if (same_name) {
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) lines.emplace_back();
      const Glyph g = glyph_of_status(run[k]->status);
      lines.push_back(Line({Span{fmt::format("    {} ", g.text), fg(g.color)}, Span{run[k]->headline, gray}}));
      tool_detail(lines, bounds, *run[k], false);
    }
    return;
  }
  for (std::size_t k = 0; k < n;) {
    const auto& name = run[k]->name;
    // Consecutive calls of a listed tool fold into one line of distinct last path components under
    // their worst glyph. Example: read_file on a/x.cpp, b/x.cpp and y.h gives Read x.cpp, y.h.
    if (display_of(name).listed) {
      std::size_t end = k;
      while (end < n && run[end]->name == name) ++end;
      std::vector<std::string> names;
      for (std::size_t m = k; m < end; ++m) {
        auto component = last_component(run[m]->headline);
        if (std::ranges::find(names, component) == names.end()) names.push_back(std::move(component));
      }
      const Glyph g = glyph_of(run.subspan(k, end - k));
      lines.push_back(Line({Span{fmt::format("    {} ", g.text), fg(g.color)},
                            Span{fmt::format("{} ", verb(name).first), gray},
                            Span{fmt::format("{}", fmt::join(names, ", ")), gray}}));
      k = end;
      continue;
    }
    // Other tools keep one line per call, verb then headline, followed by that call's detail.
    const Glyph g = glyph_of_status(run[k]->status);
    lines.push_back(Line({Span{fmt::format("    {} ", g.text), fg(g.color)},
                          Span{fmt::format("{} ", verb(name).first), gray}, Span{run[k]->headline, gray}}));
    tool_detail(lines, bounds, *run[k], false);
    ++k;
  }
}

void StepRenderer::shell_output(std::vector<Line>& lines, const Cell::Tool& cell, bool full) const {
  if (!cell.result) return;
  const TextStyle gray = fg(colors::kDarkGray);
  const std::size_t c = lines.size();
  const std::string& output = *cell.result;
  if (full) {
    push_block(lines, "    ", output, gray, w_);
  } else {
    std::vector<std::string> rows;
    for (auto piece : split_lf(output)) {
      // Rows are counted after wrapping to the width minus the four-column indent, at least 1, so
      // a long line counts several times.
      for (auto& r : wrap_block_line(piece, w_ > 4 ? w_ - 4 : 1)) rows.push_back(std::move(r));
    }
    // Five rows or fewer are shown whole; more keep the first two and the last two around a count
    // of the hidden rows. Example: 12 rows give … +8 lines.
    if (rows.size() <= 5) {
      push_block(lines, "    ", output, gray, w_);
    } else {
      const std::size_t r = rows.size();
      for (const std::string& t : {rows[0], rows[1], fmt::format("… +{} lines", r - 4), rows[r - 2], rows[r - 1]}) {
        lines.push_back(Line({Span{"    ", gray}, Span{t, gray}}));
      }
    }
  }
  // The first added line's leading span becomes the four-column └ connector, only when some line
  // was added.
  if (lines.size() > c && !lines[c].spans.empty()) lines[c].spans[0].text = "  └ ";
}

void StepRenderer::patch_sections(std::vector<Line>& lines, std::vector<SelectionBounds>& bounds, const std::string& output) const {
  const TextStyle gray = fg(colors::kDarkGray);
  std::size_t start = 0;
  bool first = true;
  // Sections are split at blank lines. Each section starts with a path line at six columns,
  // followed by its diff at eight. A section with no newline is a path line alone. Example: a.cpp
  // with its diff, a blank line, then b.cpp with its diff gives two sections with a blank line
  // between them.
  while (start <= output.size()) {
    const auto at = output.find("\n\n", start);
    const std::string_view section =
        std::string_view(output).substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!first) lines.emplace_back();
    first = false;
    const auto nl = section.find('\n');
    if (nl != std::string_view::npos) {
      push_block(lines, "      ", section.substr(0, nl), gray, w_);
      push_diff_block(lines, bounds, "        ", section.substr(nl + 1), w_, settings_.theme);
    } else {
      push_block(lines, "      ", section, gray, w_);
    }
    if (at == std::string::npos) break;
    start = at + 2;
  }
}


}  // namespace vesk::tui::draw
