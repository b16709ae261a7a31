/*
 * Saves a plan taken from a tool's input as a Markdown file under the home folder's "plans"
 * directory. The file is named from a slug of the plan's first non-blank line, or from a local
 * timestamp when that yields nothing. The same file handles the plan review's keys, which use two
 * modes: choosing among four rows with plan_choice, and typing a note once plan_note is set.
 * Approving, requesting changes and quitting each answer the pending permission and clear
 * plan_review and plan_note. Approving and quitting also return the session to its default mode.
 */
#include "tui/plan_review.hpp"

#include <locale.h>
#include <wctype.h>

#include <ctime>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/file_below.hpp"
#include "support/logging.hpp"
#include "support/utf8.hpp"
#include "tui/key_dispatch.hpp"
#include "tui/session_control.hpp"
#include "tui/switches.hpp"

namespace vesk::tui::plan_review {

namespace {

// The loop checks this cap before each append, so a slug can pass it by one code point's bytes (at
// most 63) before the trailing dashes are trimmed.
constexpr std::size_t kSlugBytes = 60;

// Letters and digits of every script, through the C library's Unicode
// tables; ASCII only where that locale is missing.
locale_t unicode_locale() {
  // Created on first use and kept for the whole run. It is null when the C.UTF-8 locale is
  // unavailable, and the helpers below then treat every non-ASCII character as neither a letter
  // nor a digit, and leave it uncased.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// ASCII is decided by range without the locale.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  const locale_t loc = unicode_locale();
  return loc != static_cast<locale_t>(nullptr) && ::iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

// Lower-cases ASCII directly and anything else through towlower_l; without the locale, non-ASCII
// characters are returned unchanged.
char32_t lower(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
  const locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
}

}  // namespace

// A string input is the plan itself. For an object, the first of these keys whose value is a
// string wins, in this order. Any other shape gives an empty plan.
std::string plan_of(const support::JsonValue& value) {
  const auto& input = *value;
  if (input.is_string()) return input.get<std::string>();
  if (!input.is_object()) return {};
  for (auto key : {"plan", "plan_text", "content", "text"}) {
    auto member = input.find(key);
    if (member != input.end() && member->is_string()) return member->get<std::string>();
  }
  return {};
}

// Takes the first line that is not blank after removing a trailing CR and trimming. It strips the
// leading "#" marks and trims again, so "## Rollout\r\n" gives "Rollout". A line made only of "#"
// marks is skipped in favour of the next one.
std::string title_of(std::string_view plan) {
  while (!plan.empty()) {
    const std::size_t end = plan.find('\n');
    std::string_view line = plan.substr(0, end);
    plan = end == std::string_view::npos ? std::string_view() : plan.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = support::utf8::trim_white_space(line);
    if (line.empty()) continue;
    while (line.starts_with('#')) line.remove_prefix(1);
    line = support::utf8::trim_white_space(line);
    if (!line.empty()) return std::string(line);
  }
  return {};
}

// Letters and digits are lower-cased and kept, and every run of anything else becomes a single
// "-". An invalid UTF-8 run is skipped (at least one byte) and counts as U+FFFD, which is not a
// letter. "Add: Login Flow!" becomes "add-login-flow-", and the trim below gives "add-login-flow".
std::string slug_of(std::string_view title) {
  std::string slug;
  std::size_t pos = 0;
  while (pos < title.size() && slug.size() < kSlugBytes) {
    const auto decoded = support::utf8::decode_at(title, pos);
    const char32_t c = decoded ? decoded->code_point : U'\uFFFD';
    pos += decoded ? decoded->length : std::max<std::size_t>(support::utf8::invalid_run_length(title, pos), 1);
    if (is_letter_or_digit(c)) {
      support::utf8::append(slug, lower(c));
    } else if (!slug.ends_with('-')) {
      slug.push_back('-');
    }
  }
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  // Cuts the dashes at both ends; an all-dash slug was already returned as empty just above.
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

// A title with no letters or digits, or no title at all, falls back to the local time, for example
// "plan-20240131-094500.md". The fixed format fits the 32-byte buffer.
std::string file_name(std::string_view plan, WallTime now) {
  std::string slug = slug_of(title_of(plan));
  if (!slug.empty()) return slug + ".md";
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "plan-%Y%m%d-%H%M%S", &local);
  return std::string(stamp, n) + ".md";
}

// A blank plan writes nothing. Trailing white space is replaced by exactly one newline. On failure
// the error and path are logged and nullopt is returned; on success the returned path is the
// written file.
std::optional<std::filesystem::path> write_plan(const paths::AbsPath& home, std::string_view plan, WallTime now) {
  if (support::utf8::trim_white_space(plan).empty()) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(home.str()) / "plans";
  const std::string name = file_name(plan, now);
  const std::string contents = std::string(support::utf8::trim_white_space_end(plan)) + "\n";
  // Private, replaced atomically, and never written through a link below the folder.
  if (auto written = support::write_below(folder, name, contents); !written) {
    support::logging::logger("vesk_tui::app")
        ->warn("could not save the plan error={} path={}", written.error().message, (folder / name).native());
    return std::nullopt;
  }
  return folder / name;
}

}  // namespace vesk::tui::plan_review

namespace vesk::tui {

namespace {

using conversation::PermissionAnswer;
using terminal::KeyCode;

// `choice` indexes these three policies, so it must be below 3. choosing_key calls this only for
// rows below kChangeChoice.
void approve(App& app, std::uint8_t choice) {
  static constexpr config_types::ApprovalPolicy kPolicies[] = {
      config_types::ApprovalPolicy::auto_, config_types::ApprovalPolicy::accept_edits,
      config_types::ApprovalPolicy::on_request};
  set_approval_policy_aloud(app, kPolicies[choice]);
  answer_permission_with_note(app, PermissionAnswer::AllowOnce, std::nullopt);
  app.plan_review.reset();
  app.plan_note = false;
  app.conversation->set_session_mode(conversation::SessionMode::default_mode);
}

// Note mode: the keys edit the main input. Enter sends the note back as a change request. Escape
// returns to choosing and leaves the typed text in place.
void typing_key(App& app, const terminal::KeyEvent& key) {
  auto& input = app.input;
  switch (key.code) {
    case KeyCode::backspace: input.backspace(); break;
    case KeyCode::del: input.delete_char(); break;
    case KeyCode::left: input.move_left(); break;
    case KeyCode::right: input.move_right(); break;
    case KeyCode::home: input.move_home(); break;
    case KeyCode::end: input.move_end(); break;
    case KeyCode::enter: request_plan_changes(app); break;
    case KeyCode::escape: app.plan_note = false; break;
    case KeyCode::character: input.insert_char(key.ch); break;
    default: break;
  }
}

// Up and down cycle through four rows, where adding 3 modulo 4 steps back one. Page keys scroll
// the transcript while the review is open. Enter on a row at or past kChangeChoice starts a note
// instead of approving.
void choosing_key(App& app, const terminal::KeyEvent& key) {
  switch (key.code) {
    case KeyCode::up: app.plan_choice = static_cast<std::uint8_t>((app.plan_choice + 3) % 4); break;
    case KeyCode::down: app.plan_choice = static_cast<std::uint8_t>((app.plan_choice + 1) % 4); break;
    case KeyCode::page_up: scroll_up(app, page_rows(app)); break;
    case KeyCode::page_down: scroll_down(app, page_rows(app)); break;
    case KeyCode::escape: quit_plan(app); break;
    case KeyCode::enter:
      if (app.plan_choice >= plan_review::kChangeChoice) {
        app.plan_note = true;
      } else {
        approve(app, app.plan_choice);
      }
      break;
    default: break;
  }
}

}  // namespace

// Takes and clears the input. A non-blank note is recorded as a user cell and sent with the
// denial. A blank one denies without a note and flashes a hint instead.
void request_plan_changes(App& app) {
  if (!app.plan_review) return;
  const std::string typed = app.input.take_text();
  const std::string_view trimmed = support::utf8::trim_white_space(typed);
  std::optional<std::string> note;
  if (!trimmed.empty()) {
    note = std::string(trimmed);
    app.transcript.push(Cell::user(*note));
  } else {
    app.set_flash("plan sent back — type what should change");
  }
  answer_permission_with_note(app, PermissionAnswer::Deny, std::move(note));
  app.plan_review.reset();
  app.plan_note = false;
}

// Only the newest Plan cell counts: if it has no file, an older plan's file is not used, and the
// flash is shown.
void edit_plan(App& app) {
  if (!app.plan_review) return;
  const auto& cells = app.transcript.cells;
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    const auto* plan = it->get_if<Cell::Plan>();
    if (!plan) continue;
    if (plan->file) {
      app.pending_edit = *plan->file;
      return;
    }
    break;
  }
  app.set_flash("no plan file to edit");
}

// The permission is denied and the review cleared before the turn is stopped. When the app is idle
// nothing more happens; otherwise the conversation is cancelled, every running tool cell is marked
// Cancelled, and the turn is closed.
void quit_plan(App& app) {
  if (!app.plan_review) return;
  answer_permission_with_note(app, PermissionAnswer::Deny, std::nullopt);
  app.plan_review.reset();
  app.plan_note = false;
  app.conversation->set_session_mode(conversation::SessionMode::default_mode);
  if (app.run_state == RunState::idle) return;
  // An interrupt's bookkeeping, without its "cancelled" line: leaving the
  // review already says why the turn stopped.
  app.conversation->cancel();
  for (auto& cell : app.transcript.cells) {
    if (auto* tool = cell.get_if<Cell::Tool>(); tool && tool->running()) tool->status = protocol::ToolStatus::Cancelled;
  }
  app.mark_turn_over();
}

// plan_note decides which mode gets the key.
void handle_plan_review_key(App& app, const terminal::KeyEvent& key) {
  if (app.plan_note) {
    typing_key(app, key);
  } else {
    choosing_key(app, key);
  }
}

}  // namespace vesk::tui
