// StepRenderer's cells that are steps of their own: plans, prompts,
// replies, errors, notices and the banner. Tool calls are in tool_steps.cpp.
#include "tui/step_renderer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "terminal/wrap.hpp"
#include "tui/banner.hpp"
#include "tui/word_wrap.hpp"

namespace vesk::tui::draw {
namespace {

using terminal::Line;
using terminal::Span;
using terminal::TextStyle;
namespace colors = terminal::colors;

using terminal::fg;

}  // namespace

// A reply's text as it is laid out: without line feeds at either end.
std::string_view reply_text(const Cell::Assistant& reply) {
  std::string_view text = reply.text;
  while (text.starts_with('\n')) text.remove_prefix(1);
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

void StepRenderer::cell(const Cell& cell, RenderedTranscript& out, markdown::Stream* stream) const {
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
        const std::string line = l.find('\t') == std::string_view::npos ? std::string(l) : terminal::expand_tabs(l);
        for (auto& piece : markdown::wrap_plain(line, std::max<std::size_t>(w_ > 5 ? w_ - 5 : 0, 8))) {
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
  } else if (const auto* warning = cell.get_if<Cell::Warning>()) {
    push_block(lines, "warning: ", warning->text, fg(colors::kYellow), w_);
  } else if (const auto* info = cell.get_if<Cell::Info>()) {
    push_block(lines, "· ", info->text, fg(colors::kBlue), w_);
  } else if (const auto* banner_cell = cell.get_if<Cell::Banner>()) {
    // The banner's colour sequences become styles: nothing in a cell is
    // ever written to the terminal as control bytes.
    // A line is dark gray up to its first sequence; after a reset the
    // terminal's default colour shows.
    for (const auto& text : banner_cell->lines) {
      Line line({}, fg(colors::kDarkGray));
      for (const auto& [piece, style] : banner::styled(text, terminal::Style{colors::kDarkGray, {}, 0})) {
        line.spans.push_back(Span{piece, fg(style.fg)});
      }
      lines.push_back(std::move(line));
    }
  }
  lines.emplace_back();
}

}  // namespace vesk::tui::draw
