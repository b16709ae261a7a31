/*
 * Draws the rows around the input: a top line with the working directory and context use, a
 * working line with a spinner and elapsed or finished time, and a status line of policy, provider,
 * model and other chips. It also draws a permission prompt and panels for running subagents and
 * shell tasks. Everything is read from App, and every time is measured on app.clock, so a fake
 * clock drives it. Three functions also write hit areas back into App (shell_badge, subagent_rows,
 * task_targets), clearing them first so a frame never keeps a stale target.
 */
#include "tui/status_line.hpp"

#include <ctime>

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "config/resolve.hpp"
#include "support/utf8.hpp"
#include "terminal/block.hpp"
#include "terminal/grapheme.hpp"
#include "terminal/paragraph.hpp"
#include "terminal/text.hpp"
#include "tui/banner.hpp"
#include "tui/format_duration.hpp"

namespace vesk::tui::draw {
namespace {

using terminal::Line;
using terminal::Span;
using terminal::TextStyle;
namespace colors = terminal::colors;

using terminal::fg;
TextStyle fg_bold(terminal::Color c) { return TextStyle{c, std::nullopt, terminal::attr::kBold, 0}; }
TextStyle chip() { return TextStyle{colors::kBlack, colors::kYellow, terminal::attr::kBold, 0}; }

// Counts code points, not display columns; widths that must match the screen use
// terminal::display_width instead.
std::size_t chars(std::string_view text) { return support::utf8::count_chars(text); }

// Rows below the area's height are dropped, so callers may pass any offset.
void draw_row(terminal::Buffer& buffer, const terminal::Rect& area, std::uint16_t dy, const Line& line) {
  if (dy >= area.height) return;
  terminal::draw_line(buffer, {area.x, static_cast<std::uint16_t>(area.y + dy)}, area.width, line);
}

// A zero or negative count gives an empty string, so callers can pass a raw difference.
std::string spaces(std::ptrdiff_t n) { return std::string(n > 0 ? static_cast<std::size_t>(n) : 0, ' '); }

// The last `n` characters of `text`.
std::string last_chars(std::string_view text, std::size_t n) {
  // `skip` is the number of leading code points to drop; an undecodable byte counts as one. For
  // example, "abcdef" with n = 3 skips three and returns "def".
  std::size_t total = chars(text);
  std::size_t skip = total > n ? total - n : 0;
  std::size_t pos = 0;
  while (skip > 0 && pos < text.size()) {
    const auto d = support::utf8::decode_at(text, pos);
    pos += d ? d->length : 1;
    --skip;
  }
  return std::string(text.substr(pos));
}

std::string_view effort_word(std::optional<protocol::ReasoningEffort> effort) {
  return effort ? protocol::word(*effort) : "default";
}

// Gives zero for an id never seen, and zero when the clock reads earlier than the recorded
// instant, so a duration is never negative.
std::chrono::nanoseconds elapsed_since(const App& app, const std::map<std::string, Instant>& seen,
                                       const std::string& id) {
  auto it = seen.find(id);
  if (it == seen.end()) return {};
  auto now = app.clock->now();
  return now > it->second ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second)
                          : std::chrono::nanoseconds{};
}

// The servers still starting, by name, comma-separated.
std::string starting_servers(const App& app) {
  std::string names;
  for (const auto& [name, start] : app.mcp_starts) {
    if (start.state != McpStart::State::starting) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

}  // namespace

// Up to 9999 prints exactly, below a million prints thousands with one decimal, and above that
// millions: 12345 → "12.3k", 2500000 → "2.5M".
std::string tokens(std::uint64_t n) {
  if (n <= 9999) return fmt::format("{}", n);
  if (n < 1'000'000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1'000'000.0);
}

// Keeps whole clusters while they fit in max − 1 columns, leaving one for the ellipsis. If any
// white space was kept, the cut falls back to the last one so a word is not split, and trailing
// space is trimmed. Example: "hello world" with max 8 keeps "hello w" in seven columns, cuts back
// to "hello", and returns "hello…".
std::string shorten(std::string_view text, std::size_t max) {
  if (terminal::display_width(text) <= max) return std::string(text);
  if (max == 0) return {};
  std::string kept;
  std::size_t used = 0;
  std::size_t last_space = std::string::npos;
  for (const auto& span : terminal::cluster_spans(text)) {
    if (used + span.width > max - 1) break;
    const auto piece = text.substr(span.begin, span.end - span.begin);
    const auto d = support::utf8::decode_at(piece, 0);
    // The offset is taken before the space is appended, so resizing to it drops the space itself.
    if (d && support::utf8::is_white_space(d->code_point)) last_space = kept.size();
    kept.append(support::utf8::decode_lossy(piece));
    used += span.width;
  }
  if (last_space != std::string::npos) kept.resize(last_space);
  kept = std::string(support::utf8::trim_white_space_end(kept));
  return kept + "…";
}

// Joins the first three white-space-separated words with single spaces and shortens the result to
// 24 columns: "  fix   the flaky test" → "fix the flaky". The label is made valid UTF-8 first.
std::string subagent_title(std::string_view label) {
  std::string words;
  int taken = 0;
  std::size_t pos = 0;
  const std::string valid = support::utf8::decode_lossy(label);
  std::string_view rest = valid;
  while (taken < 3) {
    rest = support::utf8::trim_white_space_start(rest);
    if (rest.empty()) break;
    pos = 0;
    while (pos < rest.size()) {
      const auto d = support::utf8::decode_at(rest, pos);
      if (d && support::utf8::is_white_space(d->code_point)) break;
      pos += d ? d->length : 1;
    }
    if (!words.empty()) words += ' ';
    words.append(rest.substr(0, pos));
    rest.remove_prefix(pos);
    ++taken;
  }
  return shorten(words, 24);
}

// Uses the title if present and non-empty, then the task, then the agent id.
std::string subagent_label(const conversation::SubagentView& view) {
  if (view.title && !view.title->empty()) return *view.title;
  if (!view.task.empty()) return view.task;
  return view.agent_id;
}

// Replaces every C0 or C1 control code point, and DEL, with one space so a description stays on a
// single row. Invalid bytes have already become U+FFFD through decode_lossy.
std::string blank_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::string valid = support::utf8::decode_lossy(text);
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto d = support::utf8::decode_at(valid, pos);
    const std::size_t len = d ? d->length : 1;
    const char32_t cp = d ? d->code_point : 0xFFFD;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) out += ' ';
    else out.append(valid, pos, len);
    pos += len;
  }
  return out;
}

// A subagent with no status yet counts as running.
bool is_running(const conversation::SubagentView& view) { return !view.status.has_value(); }

std::size_t running_subagents(const App& app) {
  return static_cast<std::size_t>(std::ranges::count_if(app.subagents, is_running));
}

void draw_top_line(const App& app, terminal::Buffer& buffer, const terminal::Rect& area) {
  if (area.empty()) return;
  std::optional<std::uint64_t> window;
  // The context window comes from the model list entry whose id matches the current model; if none
  // matches, only the count used is shown.
  for (const auto& m : app.models) {
    if (m.id == app.model) {
      window = m.context_window;
      break;
    }
  }
  const auto used = app.usage.context;
  std::string c;
  if (used > 0 && window) c = fmt::format("{}/{}", tokens(used), tokens(*window));
  else if (used > 0) c = tokens(used);
  else if (window) c = fmt::format("0/{}", tokens(*window));

  std::string d;
  const bool prompted = std::ranges::any_of(app.transcript.cells, [](const Cell& cell) {
    return cell.get_if<Cell::User>() != nullptr;
  });
  // The directory is shown only once the transcript holds a user prompt.
  if (prompted) d = banner::tilde(support::utf8::decode_lossy(app.cwd), config::user_home_dir());
  const std::size_t width = area.width;
  // The path gets what is left after the usage text and two columns, capped at half the width. For
  // width 40 and "1.2k/200.0k" (11 chars), wanted is 27 and budget is 20. A longer path keeps its
  // last 19 characters behind "…".
  const auto wanted = static_cast<std::ptrdiff_t>(width) - static_cast<std::ptrdiff_t>(chars(c) + 2);
  const std::size_t budget = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::ptrdiff_t>(wanted, 0)), width / 2);
  if (chars(d) > budget) d = budget < 2 ? "…" : "…" + last_chars(d, budget - 1);
  const std::string right = fmt::format(" {}", c);
  // The fill may come out negative when the row overflows; spaces() then adds nothing.
  const auto fill = static_cast<std::ptrdiff_t>(width) - static_cast<std::ptrdiff_t>(terminal::display_width(d)) -
                    static_cast<std::ptrdiff_t>(terminal::display_width(right));
  draw_row(buffer, area, 0, Line({Span{d, fg(colors::kDarkGray)}, Span{spaces(fill), {}}, Span{right, fg(colors::kCyan)}}));
}

void draw_working_line(const App& app, terminal::Buffer& buffer, const terminal::Rect& area) {
  if (area.empty()) return;
  const auto now = app.clock->now();
  std::chrono::nanoseconds e{};
  // During a turn the time counts from turn_started; when idle it shows the last turn's length.
  if (app.run_state != RunState::idle && app.turn_started) {
    if (now > *app.turn_started) e = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *app.turn_started);
  } else if (app.last_turn) {
    e = *app.last_turn;
  }
  const std::string k = app.usage.context > 0 ? fmt::format("⇣{}", tokens(app.usage.context)) : std::string{};
  std::vector<Span> spans;
  if (app.run_state != RunState::idle) {
    static constexpr std::array<const char*, 10> kSpinner{"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e).count();
    // The frame advances every 120 ms and loops every 1.2 s; at 500 ms elapsed it is frame 4.
    const char* frame = kSpinner[static_cast<std::size_t>((ms / 120) % 10)];
    const bool waiting = app.run_state == RunState::waiting;
    // A turn's first request waits until every MCP server has started or
    // failed, so while one is starting the turn is held for it.
    const std::string starting = waiting ? std::string{} : starting_servers(app);
    const auto colour = waiting || !starting.empty() ? colors::kYellow
                        : app.thinking                   ? colors::kCyan
                                                         : colors::kMagenta;
    // A snapshot that takes more than a moment (a large tree) is named.
    const bool snapshotting = app.snapshot_started && now - *app.snapshot_started >= std::chrono::seconds(1);
    const std::string word = waiting             ? std::string("waiting for approval")
                             : !starting.empty() ? fmt::format("waiting for MCP: {}", starting)
                             : snapshotting      ? std::string("snapshotting the working tree")
                                                 : std::string("working");
    spans.push_back({fmt::format("{} {} ", frame, word), fg(colour)});
    spans.push_back({fmt::format("· {}", format_duration(e)), fg(colors::kDarkGray)});
    if (!k.empty()) spans.push_back({fmt::format(" · {}", k), fg(colors::kCyan)});
    if (app.thinking) spans.push_back({fmt::format(" · thinking with {} effort", effort_word(app.effort)), fg(colors::kCyan)});
  } else {
    std::string text = fmt::format("Cooked for {}", format_duration(e));
    if (app.finished_at) {
      const std::time_t t = std::chrono::system_clock::to_time_t(*app.finished_at);
      std::tm local{};
      localtime_r(&t, &local);
      // The hour without a leading zero, on a 12-hour clock.
      char rest[16];
      // strftime returns 0 when it fails, and then the time is left off. The hour is built by
      // hand: 13:05 gives "1:05 PM", and 0:30 gives "12:30 AM".
      if (std::strftime(rest, sizeof rest, ":%M %p", &local) > 0) {
        const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
        text += fmt::format(" · done {}{}", hour, rest);
      }
    }
    spans.push_back({text, fg(colors::kDarkGray)});
    if (!k.empty()) spans.push_back({fmt::format(" · {}", k), fg(colors::kCyan)});
  }
  draw_row(buffer, area, 0, Line(std::move(spans)));
}

void draw_status_line(App& app, terminal::Buffer& buffer, const terminal::Rect& area) {
  // The badge area is reset before any early return, so a frame without a shell chip leaves no
  // clickable rectangle.
  app.shell_badge.reset();
  if (area.empty()) return;
  // The policy is indexed by its enum value, so this order must follow ApprovalPolicy's
  // enumerators.
  static constexpr std::array<const char*, 5> kPolicies{"on-request", "accept-edits", "auto", "on-failure", "never"};
  std::vector<Span> spans;
  if (app.plan_mode) {
    spans.push_back({" plan ", fg_bold(colors::kYellow)});
  } else {
    const bool never = app.approval_policy == config_types::ApprovalPolicy::never;
    spans.push_back({fmt::format(" {} ", kPolicies[static_cast<std::size_t>(app.approval_policy)]),
                     fg(never ? colors::kRed : colors::kCyan)});
  }
  if (app.provider) spans.push_back({fmt::format("· {} ", *app.provider), fg(colors::kCyan)});
  if (!app.model.empty()) spans.push_back({fmt::format("· {} ", app.model), fg(colors::kCyan)});
  if (app.effort) spans.push_back({fmt::format("· {} ", effort_word(app.effort)), fg(colors::kBlue)});
  std::optional<std::size_t> badge;
  if (!app.tasks.empty()) {
    // Remembers the shell chip's position so its screen column can be worked out below.
    badge = spans.size();
    spans.push_back({fmt::format("· {} shell ", app.tasks.size()), fg(colors::kBlue)});
  }
  if (app.service_tier) {
    const bool fast = *app.service_tier == config_types::ServiceTier::fast;
    spans.push_back({fmt::format("· {} ", fast ? "fast" : "flex"), fg(colors::kMagenta)});
  }
  if (auto starting = starting_servers(app); !starting.empty()) {
    spans.push_back({fmt::format("· starting MCP: {} ", starting), fg(colors::kYellow)});
  }
  if (app.flash) {
    const auto now = app.clock->now();
    // A flash shows while under 5 whole seconds old; 4.9 s floors to 4 and still shows. A flash
    // stamped later than now also shows.
    const bool young = now < app.flash->at || std::chrono::floor<std::chrono::seconds>(now - app.flash->at) <= std::chrono::seconds{4};
    if (young) spans.push_back({fmt::format("· {} ", app.flash->text), fg(colors::kGreen)});
  }
  if (badge) {
    // The badge's column is the sum of the widths of the spans before it. It is clipped at the
    // right edge, and no area is recorded if it starts off screen.
    std::size_t x = area.x;
    for (std::size_t i = 0; i < *badge; ++i) x += terminal::display_width(spans[i].text);
    if (x < area.right()) {
      const std::size_t w = std::min<std::size_t>(terminal::display_width(spans[*badge].text), area.right() - x);
      app.shell_badge = terminal::Rect{static_cast<std::uint16_t>(x), area.y, static_cast<std::uint16_t>(w), 1};
    }
  }
  draw_row(buffer, area, 0, Line(std::move(spans)));
}

void draw_permission(const App& app, terminal::Buffer& buffer, const terminal::Rect& area) {
  const auto& pending = app.transcript.pending;
  // The prompt needs a pending request while waiting and room of at least 24 by 4; otherwise
  // nothing is drawn.
  if (app.run_state != RunState::waiting || !pending || area.width < 24 || area.height < 4) return;
  terminal::Block block;
  block.edges = terminal::borders::kTop;
  block.draw(buffer, area);
  const auto inner = block.inner(area);
  std::vector<Line> lines;
  lines.push_back(Line({Span{"? approve ", fg_bold(colors::kYellow)}, Span{pending->tool, fg_bold(colors::kYellow)},
                        Span{" ", {}}, Span{pending->headline, fg(colors::kGray)}}));
  lines.push_back(Line::plain(pending->reason, fg(colors::kGray)));
  // Until the keys answer, their chips are dark; a key pressed before then
  // was held back, and the prompt says so rather than seem to ignore it.
  const bool armed = app.permission_armed;
  // Only a held key recorded against this request's id counts.
  const bool held = app.permission_key_held == pending->id;
  std::vector<Span> keys;
  for (auto [key, word] : {std::pair{"y", "allow"}, std::pair{"a", "always allow"}, std::pair{"n", "deny"}}) {
    // Until the prompt is armed, the key chips are drawn dark instead of yellow.
    keys.push_back({fmt::format("  {} ", key), armed ? chip() : TextStyle{colors::kBlack, colors::kDarkGray, 0, 0}});
    keys.push_back({fmt::format(" {}", word), fg(colors::kGray)});
  }
  if (held) {
    keys.push_back({armed ? "   key held back — press it again" : "   too early: key held back", fg(colors::kYellow)});
  } else if (!armed) {
    keys.push_back({"   wait…", fg(colors::kDarkGray)});
  }
  lines.push_back(Line(std::move(keys)));
  terminal::draw_paragraph(buffer, inner, lines);
}

void draw_subagent_panel(App& app, terminal::Buffer& buffer, const terminal::Rect& area) {
  // The rows are cleared first so clicks map only to rows drawn this frame; each row drawn records
  // its screen y and agent id.
  app.subagent_rows.clear();
  if (area.empty() || area.width < 24) return;
  std::uint16_t dy = 0;
  for (const auto& view : app.subagents) {
    if (!is_running(view)) continue;
    // At most six running subagents are listed, fewer if the area is shorter.
    if (dy >= area.height || dy >= 6) break;
    const auto elapsed = elapsed_since(app, app.subagent_seen, view.agent_id);
    const std::string stats = view.tokens > 0 ? fmt::format("⇣{} · {}", tokens(view.tokens), format_duration(elapsed))
                                              : format_duration(elapsed);
    // The title gets the width minus the stats and five columns for padding and the box.
    const auto room = static_cast<std::ptrdiff_t>(area.width) - static_cast<std::ptrdiff_t>(chars(stats) + 5);
    const std::string title = shorten(subagent_title(subagent_label(view)), static_cast<std::size_t>(std::max<std::ptrdiff_t>(room, 0)));
    const std::string t = fmt::format(" {} {} ", "☐", title);
    const auto fill = static_cast<std::ptrdiff_t>(area.width) - static_cast<std::ptrdiff_t>(chars(t) + chars(stats) + 1);
    draw_row(buffer, area, dy,
             Line({Span{t, fg_bold(colors::kMagenta)}, Span{spaces(fill), {}}, Span{stats + " ", fg(colors::kDarkGray)}}));
    app.subagent_rows.emplace_back(static_cast<std::uint16_t>(area.y + dy), view.agent_id);
    ++dy;
  }
}

void draw_task_panel(App& app, terminal::Buffer& buffer, const terminal::Rect& area) {
  app.task_targets.clear();
  if (area.empty()) return;
  // When there are more tasks than rows, the last row sums up the rest. With 5 tasks and 3 rows,
  // two tasks are listed and the third row reads " … 3 more shells".
  const std::size_t r = std::min<std::size_t>(area.height, app.tasks.size());
  for (std::size_t i = 0; i < r; ++i) {
    const auto dy = static_cast<std::uint16_t>(i);
    const terminal::Rect row{area.x, static_cast<std::uint16_t>(area.y + dy), area.width, 1};
    if (i + 1 == r && app.tasks.size() > r) {
      draw_row(buffer, area, dy, Line::plain(fmt::format(" … {} more shells", app.tasks.size() - r + 1), fg(colors::kDarkGray)));
    } else {
      const auto& task = app.tasks[i];
      const auto age = elapsed_since(app, app.task_seen, task.id);
      draw_row(buffer, area, dy,
               Line({Span{fmt::format(" {} ", format_duration(age)), fg(colors::kDarkGray)},
                     Span{blank_controls(task.description), {}}}));
    }
    // The summary row's target is the first task it covers.
    app.task_targets.emplace_back(row, app.tasks[i].id);
  }
}

}  // namespace vesk::tui::draw
