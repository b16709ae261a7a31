#include "tui/transcript_view.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/utf8.hpp"
#include "tui/banner.hpp"
#include "tui/markdown.hpp"
#include "tui/tool_display.hpp"

namespace vesk::tui::draw {
namespace {

using protocol::ToolStatus;
using terminal::Color;
using terminal::Line;
using terminal::Span;
using terminal::TextStyle;
namespace colors = terminal::colors;

enum class Chevron : std::uint8_t { none, open, closed };

TextStyle fg(Color c) { return TextStyle::with_fg(c); }

struct Glyph {
  const char* text;
  Color color;
};

int rank(const Cell::Tool& t) {
  if (!t.status) return -1;
  switch (*t.status) {
    case ToolStatus::Error: return 3;
    case ToolStatus::Denied: return 2;
    case ToolStatus::Cancelled: return 1;
    case ToolStatus::Ok: return 0;
  }
  return 0;
}

Glyph glyph_of_status(std::optional<ToolStatus> status) {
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
  const Cell::Tool* worst = nullptr;
  for (const auto* t : run) {
    if (t->running()) return glyph_of_status(std::nullopt);
    if (!worst || rank(*t) > rank(*worst)) worst = t;
  }
  return glyph_of_status(worst ? worst->status : std::optional<ToolStatus>(ToolStatus::Ok));
}

Line header(std::string_view glyph, std::string_view title, std::string_view detail, Chevron chevron, TextStyle style) {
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

// A reply's text as it is laid out: without line feeds at either end.
std::string_view reply_text(const Cell::Assistant& reply) {
  std::string_view text = reply.text;
  while (text.starts_with('\n')) text.remove_prefix(1);
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

bool is_shell(const Cell::Tool& t) { return display_of(t.name).body == Body::shell; }

// Whether this call, in the compact transcript, opens the step it is in. A
// shell step opens for the last command, for git and when it failed; others
// while running, when they failed, and as the table says once they succeeded.
bool opens(const Cell::Tool& t, bool last_bash) {
  const bool failed = t.status && (*t.status == ToolStatus::Error || *t.status == ToolStatus::Denied);
  const ToolDisplay& d = display_of(t.name);
  if (d.body == Body::shell) return last_bash || is_git_command(t.headline) || failed;
  if (t.running() || failed) return true;
  if (t.status != ToolStatus::Ok) return false;
  return d.open == OpenWhenOk::yes || (d.open == OpenWhenOk::with_result && t.result);
}

using ToolRun = std::span<const Cell::Tool* const>;

// A step's bold title and the gray words after it: "Ran" and the command,
// "Explored" and "3 steps".
struct StepTitle {
  std::string title;
  std::string detail;
};

StepTitle title_of(ToolRun run) {
  const Cell::Tool& first = *run[0];
  const bool any_running = std::ranges::any_of(run, [](const auto* t) { return t->running(); });
  const bool same_name = std::ranges::all_of(run, [&](const auto* t) { return t->name == first.name; });
  int worst = -1;
  for (const auto* t : run) worst = std::max(worst, rank(*t));
  const auto [verb_text, noun] = verb(first.name);
  if (!same_name) return {any_running ? "Exploring" : "Explored", fmt::format("{} steps", run.size())};
  const ToolDisplay& d = display_of(first.name);
  std::string title(verb_text);
  if (any_running && !d.running.empty()) {
    title = d.running;
  } else if (worst == 3 && !d.failed.empty()) {
    title = d.failed;
  }
  return {std::move(title), run.size() == 1 ? first.headline : fmt::format("{} {}", run.size(), noun)};
}

class StepRenderer {
 public:
  StepRenderer(const RenderSettings& s, std::size_t w) : settings_(s), w_(w) {}

  // What a call shows under its headline: its detail and its result, as
  // its tool's row of the table says.
  void tool_detail(std::vector<Line>& lines, std::vector<SelectionBounds>& bounds, const Cell::Tool& cell,
                   bool full) const {
    const ToolDisplay& d = display_of(cell.name);
    if (d.body == Body::shell) {
      shell_output(lines, cell, full);
      return;
    }
    const TextStyle gray = fg(colors::kDarkGray);
    const std::string indent = "      ";
    if (!cell.detail.empty() && (full || !d.quiet)) push_block(lines, indent, cell.detail, gray, w_);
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

  // The run of tool cells from `i`, `n` long, as one step: its title, its
  // header, and (when open) its body.
  void run(const std::vector<Cell>& cells, std::size_t i, std::size_t n, bool toggled, bool last_bash,
           RenderedTranscript& out) const {
    std::vector<const Cell::Tool*> run;
    for (std::size_t k = i; k < i + n; ++k) run.push_back(cells[k].get_if<Cell::Tool>());
    const Cell::Tool& first = *run[0];
    const bool full = settings_.full;
    const bool expandable = n > 1 || has_compact_detail(first);
    bool open = full;
    if (!full) {
      open = std::ranges::any_of(run, [&](const auto* t) { return opens(*t, last_bash); });
      if (toggled) open = !open;
    }
    const bool clickable = !(full || (n == 1 && !has_compact_detail(first)));

    const Glyph glyph = glyph_of(run);
    const StepTitle title = title_of(run);
    std::vector<Line> lines;
    std::vector<SelectionBounds> bounds;
    if (is_shell(first)) {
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
    bounds.resize(std::max(bounds.size(), lines.size()));
    const std::size_t base = out.lines.size();
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (clickable) out.run_rows.emplace_back(base + k, i);
      out.lines.push_back(std::move(lines[k]));
      if (bounds[k]) out.bounds[base + k] = *bounds[k];
    }
    out.lines.emplace_back();
  }

  // `stream`, when given, lays out a reply that grew since it was last drawn.
  void cell(const Cell& cell, RenderedTranscript& out, markdown::Stream* stream) const {
    auto& lines = out.lines;
    if (const auto* plan = cell.get_if<Cell::Plan>()) {
      if (!plan->verdict) {
        lines.push_back(Line({Span{" plan ", TextStyle{colors::kBlack, colors::kYellow, terminal::attr::kBold, 0}}}));
      } else if (*plan->verdict == PermissionAnswer::Deny) {
        lines.push_back(Line({Span{" plan · sent back ", fg(colors::kDarkGray)}}));
      } else {
        lines.push_back(Line({Span{" plan · approved ", fg(colors::kGreen)}}));
      }
      if (support::utf8::trim_white_space(plan->plan).empty()) {
        lines.push_back(Line({Span{"  the agent proposed no plan", {}}}, fg(colors::kYellow)));
      } else {
        std::string_view text = plan->plan;
        if (text.ends_with('\n')) text.remove_suffix(1);
        std::size_t number = 0;
        for (auto l : split_lf(text)) {
          if (l.ends_with('\r')) l.remove_suffix(1);
          for (auto& piece : markdown::wrap_plain(l, std::max<std::size_t>(w_ > 5 ? w_ - 5 : 0, 8))) {
            out.plan_rows.emplace_back(number, lines.size());
            lines.push_back(Line({Span{fmt::format("{:>4} ", number + 1), fg(colors::kDarkGray)}, Span{piece, {}}}));
          }
          ++number;
        }
      }
      if (plan->file) lines.push_back(Line({Span{fmt::format("  {}", *plan->file), {}}}, fg(colors::kDarkGray)));
      lines.emplace_back();
    } else if (const auto* user = cell.get_if<Cell::User>()) {
      push_block(lines, "› ", user->text, TextStyle::with_bg(settings_.prompt_shade), w_);
    } else if (const auto* reply = cell.get_if<Cell::Assistant>()) {
      const std::string_view text = reply_text(*reply);
      if (text.empty()) return;
      for (auto& l : stream ? stream->render(text, w_, {}) : markdown::render(text, w_, {})) lines.push_back(std::move(l));
    } else if (const auto* error = cell.get_if<Cell::Error>()) {
      push_block(lines, "error: ", error->text, fg(colors::kRed), w_);
    } else if (const auto* info = cell.get_if<Cell::Info>()) {
      push_block(lines, "· ", info->text, fg(colors::kBlue), w_);
    } else if (const auto* banner_cell = cell.get_if<Cell::Banner>()) {
      // The banner's colour sequences become styles: nothing in a cell is
      // ever written to the terminal as control bytes.
      for (const auto& text : banner_cell->lines) {
        Line line({}, fg(colors::kDarkGray));
        for (const auto& [piece, style] : banner::styled(text, terminal::Style{})) {
          TextStyle ts;
          if (style.fg.kind != Color::Kind::terminal_default) ts.fg = style.fg;
          line.spans.push_back(Span{piece, ts});
        }
        lines.push_back(std::move(line));
      }
    }
    lines.emplace_back();
  }

 private:
  // A shell step: open, the command itself heads it and its output follows.
  void shell_step(std::vector<Line>& lines, std::vector<SelectionBounds>& bounds, const Cell::Tool& first,
                  const Glyph& glyph, const StepTitle& title, bool open, bool expandable) const {
    if (!open) {
      lines.push_back(header(glyph.text, title.title, title.detail, expandable ? Chevron::closed : Chevron::none,
                             fg(glyph.color)));
      return;
    }
    const std::string prefix = fmt::format("{} {} ", glyph.text, title.title);
    push_block(lines, prefix, first.detail.empty() ? first.headline : first.detail, {}, w_);
    if (!settings_.full && expandable) lines.front().spans.push_back(Span{"  ▾", fg(colors::kDarkGray)});
    tool_detail(lines, bounds, first, settings_.full);
  }

  // An open step of the compact transcript, under its header: one call's
  // detail, each call of one tool, or a mixed run with the listed tools'
  // neighbours folded into one line each.
  void body(std::vector<Line>& lines, std::vector<SelectionBounds>& bounds, ToolRun run) const {
    const TextStyle gray = fg(colors::kDarkGray);
    const std::size_t n = run.size();
    if (n == 1) {
      tool_detail(lines, bounds, *run[0], false);
      return;
    }
    const bool same_name = std::ranges::all_of(run, [&](const auto* t) { return t->name == run[0]->name; });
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
      const Glyph g = glyph_of_status(run[k]->status);
      lines.push_back(Line({Span{fmt::format("    {} ", g.text), fg(g.color)},
                            Span{fmt::format("{} ", verb(name).first), gray}, Span{run[k]->headline, gray}}));
      tool_detail(lines, bounds, *run[k], false);
      ++k;
    }
  }

  // A command's output: whole in the full transcript or when short, else its
  // first two and last two rows around a count of the rest.
  void shell_output(std::vector<Line>& lines, const Cell::Tool& cell, bool full) const {
    if (!cell.result) return;
    const TextStyle gray = fg(colors::kDarkGray);
    const std::size_t c = lines.size();
    const std::string& output = *cell.result;
    if (full) {
      push_block(lines, "    ", output, gray, w_);
    } else {
      std::vector<std::string> rows;
      for (auto piece : split_lf(output)) {
        for (auto& r : wrap_words(piece, w_ > 4 ? w_ - 4 : 1)) rows.push_back(std::move(r));
      }
      if (rows.size() <= 5) {
        push_block(lines, "    ", output, gray, w_);
      } else {
        const std::size_t r = rows.size();
        for (const std::string& t : {rows[0], rows[1], fmt::format("… +{} lines", r - 4), rows[r - 2], rows[r - 1]}) {
          lines.push_back(Line({Span{"    ", gray}, Span{t, gray}}));
        }
      }
    }
    if (lines.size() > c && !lines[c].spans.empty()) lines[c].spans[0].text = "  └ ";
  }

  void patch_sections(std::vector<Line>& lines, std::vector<SelectionBounds>& bounds, const std::string& output) const {
    const TextStyle gray = fg(colors::kDarkGray);
    std::size_t start = 0;
    bool first = true;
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

  const RenderSettings& settings_;
  std::size_t w_;
};

std::optional<std::size_t> last_bash_call(const std::vector<Cell>& cells) {
  for (std::size_t i = cells.size(); i-- > 0;) {
    const auto* t = cells[i].get_if<Cell::Tool>();
    if (t && is_shell(*t)) return i;
  }
  return std::nullopt;
}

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
  const std::size_t w = std::max<std::size_t>(settings.width, 8);
  const auto last_bash = last_bash_call(cells);
  const StepRenderer renderer(settings, w);
  TranscriptLines out;
  out.reserve(cells.size());
  if (cache) cache->entries.resize(cells.size());
  for (std::size_t i = 0; i < cells.size();) {
    const bool is_tool = cells[i].get_if<Cell::Tool>() != nullptr;
    const std::size_t n = is_tool ? run_length(cells, i, settings.full) : 1;
    const bool is_toggled = is_tool && toggled.contains(i);
    const bool starts_last_bash = is_tool && last_bash == i;
    const auto first = cells.begin() + static_cast<std::ptrdiff_t>(i);
    RenderCache::Entry* entry = cache ? &cache->entries[i] : nullptr;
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
      const bool long_reply = reply && entry && !streaming && text.size() > kReplyPiece;
      if (is_tool) renderer.run(cells, i, n, is_toggled, starts_last_bash, rendered);
      else if (!long_reply) renderer.cell(cells[i], rendered, streaming ? &cache->stream : nullptr);
      if (entry) {
        std::vector<std::uint64_t> more;
        more.reserve(n - 1);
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
