/*
 * Turns the application state into a PlainFrame of text rows without changing it. plain_frame_of
 * walks the transcript cells in order, asks cell_lines for each cell's rows and puts a blank row
 * between cells. cell_lines dispatches on the cell's variant and uses add_text to split multi-line
 * text, giving first and later lines different prefixes. A pending approval adds the two-row
 * question from permission_lines, and the input box and cursor are copied as they are. The status
 * row joins the model, the run state and any flash that is still fresh at the caller's `now`.
 */
#include "tui/app_frame.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"
#include "tui/banner.hpp"

namespace vesk::tui {
namespace {

constexpr const char* kAnswerKeys = "y allow once · a allow always · n deny";

// Pushes one row per '\n'-separated piece, the first prefixed with `lead` and the rest with
// `rest`. Empty text still gives one row, and a trailing newline gives a last row holding only the
// prefix. With lead "› " and rest "  ", the text "a\nb" becomes "› a" and "  b".
void add_text(std::vector<PlainLine>& out, const std::string& text, std::string_view lead = {},
              std::string_view rest = {}) {
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(std::string(first ? lead : rest) + line);
    first = false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

std::string status_word(protocol::ToolStatus status) {
  switch (status) {
    case protocol::ToolStatus::Ok:
      return "";
    case protocol::ToolStatus::Error:
      return " (failed)";
    case protocol::ToolStatus::Denied:
      return " (denied)";
    case protocol::ToolStatus::Cancelled:
      return " (cancelled)";
  }
  // Reached only for a value outside the listed enumerators, which an enum variable can still
  // hold.
  return "";
}

std::string run_state_text(const App& app) {
  switch (app.run_state) {
    case RunState::idle:
      return "ready";
    case RunState::running:
      return "working · esc to interrupt";
    case RunState::waiting:
      return "waiting for your answer";
  }
  return "";
}

}  // namespace

std::vector<PlainLine> cell_lines(const Cell& cell) {
  std::vector<PlainLine> out;
  std::visit(support::Overloaded{
                 [&](const Cell::User& c) { add_text(out, c.text, "› ", "  "); },
                 [&](const Cell::Assistant& c) { add_text(out, c.text); },
                 [&](const Cell::Tool& c) {
                   // A tool with no status yet shows " …" where a finished one shows its status
                   // word, and that word is empty for Ok.
                   const std::string state = c.status ? status_word(*c.status) : " …";
                   out.push_back(fmt::format("• {} {}{}", c.name, c.headline, state));
                   // An absent or empty result adds no rows under the headline.
                   if (c.result && !c.result->empty()) add_text(out, *c.result, "  └ ", "    ");
                 },
                 [&](const Cell::Error& c) { add_text(out, c.text, "error: ", "  "); },
                 [&](const Cell::Info& c) { add_text(out, c.text); },
                 [&](const Cell::Banner& c) {
                   // Its lines carry colour sequences of their own.
                   for (const auto& line : c.lines) {
                     PlainLine styled;
                     styled.pieces = banner::styled(line, {});
                     out.push_back(std::move(styled));
                   }
                 },
                 [&](const Cell::Plan& c) { add_text(out, c.plan, "plan: ", "  "); },
             },
             cell.value);
  return out;
}

std::vector<std::string> permission_lines(const PendingApproval& pending) {
  std::vector<std::string> out;
  out.push_back(fmt::format("Allow {} {}? ({})", pending.tool, pending.headline, pending.reason));
  out.push_back(kAnswerKeys);
  return out;
}

PlainFrame plain_frame_of(const App& app, std::chrono::steady_clock::time_point now) {
  PlainFrame frame;
  for (const auto& cell : app.transcript.cells) {
    // This puts a blank row between consecutive cells and none before the first.
    if (!frame.transcript.empty()) frame.transcript.emplace_back();
    auto lines = cell_lines(cell);
    frame.transcript.insert(frame.transcript.end(), lines.begin(), lines.end());
  }
  frame.offset = app.scroll;
  if (app.transcript.pending) frame.permission = permission_lines(*app.transcript.pending);
  frame.input = app.input.lines;
  frame.cursor_row = app.input.row;
  frame.cursor_column = app.input.column;
  frame.status = fmt::format("{} · {}", app.model, run_state_text(app));
  // The age is `now - at`, so a flash stamped after `now` also counts as fresh.
  if (app.flash && now - app.flash->at < kFlashLife) frame.status += " · " + app.flash->text;
  return frame;
}

}  // namespace vesk::tui
