// Drawing one step of the transcript: a cell of its own, or a run of tool
// cells as one step with a header and, when open, its body. The transcript
// view decides where steps begin and keeps their lines; this only draws them.
// For the transcript view's own files.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/text.hpp"
#include "tui/diff_view.hpp"
#include "tui/markdown.hpp"
#include "tui/transcript.hpp"
#include "tui/transcript_view.hpp"

namespace vesk::tui::draw {

// A reply's text as it is laid out: without line feeds at either end.
std::string_view reply_text(const Cell::Assistant& reply);

// The sign of a call's status and its colour.
struct Glyph {
  const char* text;
  terminal::Color color;
};

// A step's bold title and the gray words after it: "Ran" and the command,
// "Explored" and "3 steps".
struct StepTitle {
  std::string title;
  std::string detail;
};

using ToolRun = std::span<const Cell::Tool* const>;

class StepRenderer {
 public:
  StepRenderer(const RenderSettings& s, std::size_t w) : settings_(s), w_(w) {}

  // The run of tool cells from `i`, `n` long, as one step: its title, its
  // header, and (when open) its body.
  void run(const std::vector<Cell>& cells, std::size_t i, std::size_t n, bool toggled, bool last_bash,
           RenderedTranscript& out) const;
  // `stream`, when given, lays out a reply that grew since it was last drawn.
  void cell(const Cell& cell, RenderedTranscript& out, markdown::Stream* stream) const;

 private:
  // What a call shows under its headline: its detail and its result, as
  // its tool's row of the table says.
  void tool_detail(std::vector<terminal::Line>& lines, std::vector<SelectionBounds>& bounds, const Cell::Tool& cell,
                   bool full) const;
  // A shell step: open, the command itself heads it and its output follows.
  void shell_step(std::vector<terminal::Line>& lines, std::vector<SelectionBounds>& bounds, const Cell::Tool& first,
                  const Glyph& glyph, const StepTitle& title, bool open, bool expandable) const;
  // An open step of the compact transcript, under its header: one call's
  // detail, each call of one tool, or a mixed run with the listed tools'
  // neighbours folded into one line each.
  void body(std::vector<terminal::Line>& lines, std::vector<SelectionBounds>& bounds, ToolRun run) const;
  // A command's output: whole in the full transcript or when short, else its
  // first two and last two rows around a count of the rest.
  void shell_output(std::vector<terminal::Line>& lines, const Cell::Tool& cell, bool full) const;
  void patch_sections(std::vector<terminal::Line>& lines, std::vector<SelectionBounds>& bounds,
                      const std::string& output) const;

  const RenderSettings& settings_;
  std::size_t w_;
};

}  // namespace vesk::tui::draw
