/*
 * Routes every key, paste and mouse event of the session to the part of the app that owns it, in a
 * fixed order of precedence. handle_key drops key releases, then offers the key to an open view,
 * the rewind flow and a picker, each of which lets Control chords through, and finally to the main
 * input. There the plan review, bindings that always apply, Escape, an open completion list or "@"
 * search, Enter, Back-Tab and an open permission request get the key in turn, and only what is
 * left edits the prompt. After every key the "@" search is synced to the input. PermissionGate
 * remembers which request was drawn and when, so answers wait out the arming delay, and scrolling
 * keeps a top offset in app.scroll, where none means following the newest output.
 */
#include "tui/key_dispatch.hpp"

#include <algorithm>

#include "tui/mouse.hpp"
#include "tui/pickers.hpp"
#include "tui/plan_review.hpp"
#include "tui/rewind_flow.hpp"
#include "tui/session_control.hpp"
#include "tui/subagent_views.hpp"
#include "tui/switches.hpp"
#include "tui/view_keys.hpp"

namespace vesk::tui {
namespace {

using terminal::KeyCode;
using terminal::KeyEvent;
using conversation::PermissionAnswer;

// The offset at which the last screenful of content is shown, or 0 when everything fits; e.g. 100
// rows of content in a 30-row viewport give 70.
std::size_t bottom_offset(const App& app) {
  return app.content_height > app.viewport_height ? app.content_height - app.viewport_height : 0;
}

// The current text goes to the history along with the request; when no older entry comes back the
// input is left as it is.
void recall_older(App& app) {
  if (auto entry = app.history.older(app.input.text())) app.input.set_text(*entry);
}

void recall_newer(App& app) {
  if (auto entry = app.history.newer()) app.input.set_text(*entry);
}

// With text, Up moves between the prompt's lines and recalls history only from the first line.
// With an empty prompt it browses history when app.mouse_wanted is set and scrolls the transcript
// one row otherwise.
void move_up(App& app) {
  if (app.input.has_text()) {
    if (app.input.row == 0) {
      recall_older(app);
    } else {
      app.input.move_up();
    }
  } else if (app.mouse_wanted) {
    recall_older(app);
  } else {
    scroll_up(app, 1);
  }
}

// The mirror of move_up: history is reached only from the last line. has_text() guarantees at
// least one line, so lines.size() is never 0 here.
void move_down(App& app) {
  if (app.input.has_text()) {
    if (app.input.row + 1 >= app.input.lines.size()) {
      recall_newer(app);
    } else {
      app.input.move_down();
    }
  } else if (app.mouse_wanted) {
    recall_newer(app);
  } else {
    scroll_down(app, 1);
  }
}

// y, a, n, d and Esc answer; other keys do nothing while a request is open.
void handle_permission_key(App& app, const KeyEvent& key) {
  std::optional<PermissionAnswer> answer;
  if (key.code == KeyCode::escape) answer = PermissionAnswer::Deny;
  if (key.code == KeyCode::character) {
    switch (key.ch) {
      case U'y':
        answer = PermissionAnswer::AllowOnce;
        break;
      case U'a':
        answer = PermissionAnswer::AllowAlways;
        break;
      case U'n':
      case U'd':
        answer = PermissionAnswer::Deny;
        break;
      default:
        break;
    }
  }
  // A key that matched none of the answers leaves answer empty and is dropped, so it is neither an
  // answer nor text.
  if (answer) answer_permission_with_note(app, *answer, std::nullopt);
}

// The Control chords of the main input; false for an unbound one.
bool control_chord(App& app, const KeyEvent& key) {
  if (key.code != KeyCode::character) return false;
  auto& input = app.input;
  switch (key.ch) {
    case U'a':
      input.move_home();
      return true;
    case U'b':
      input.move_left();
      return true;
    case U'c':
      interrupt(app);
      return true;
    case U'd':
      // With text, Ctrl-D deletes like Delete; only on an empty prompt does it set quit, so one
      // press never both edits and quits.
      if (input.has_text()) {
        input.delete_char();
      } else {
        app.quit = true;
      }
      return true;
    case U'e':
      input.move_end();
      return true;
    case U'f':
      input.move_right();
      return true;
    case U'g':
      // The plan under review opens in the editor; otherwise the next
      // running subagent comes to the front.
      if (app.plan_review) {
        edit_plan(app);
      } else {
        cycle_subagent(app);
      }
      return true;
    case U'j':
      input.insert_newline();
      return true;
    case U'k':
      input.kill_to_end();
      return true;
    case U'l':
      // Clearing the offset returns the transcript to following the newest output.
      app.scroll.reset();
      return true;
    case U'n':
      recall_newer(app);
      return true;
    case U'o':
      toggle_full_transcript(app);
      return true;
    case U'p':
      recall_older(app);
      return true;
    case U'u':
      input.kill_to_start();
      return true;
    case U'w':
      input.delete_word_before();
      return true;
    default:
      // An unbound chord falls through to the later handlers, and edit() refuses to type it
      // because Control is held.
      return false;
  }
}

// Bindings that act the same whatever else is open.
bool direct_binding(App& app, const KeyEvent& key) {
  const auto& mods = key.mods;
  if (key.code == KeyCode::enter && (mods.shift || mods.alt)) {
    app.input.insert_newline();
    return true;
  }
  if (key.code == KeyCode::page_up) {
    scroll_up(app, page_rows(app));
    return true;
  }
  if (key.code == KeyCode::page_down) {
    scroll_down(app, page_rows(app));
    return true;
  }
  if (key.code == KeyCode::character && mods.alt && !mods.control) {
    if (key.ch == U'b') {
      app.input.move_word_left();
      return true;
    }
    if (key.ch == U'f') {
      app.input.move_word_right();
      return true;
    }
  }
  if (mods.control && control_chord(app, key)) return true;
  return false;
}

void edit(App& app, const KeyEvent& key) {
  auto& input = app.input;
  // Control or Alt turns Left and Right into word moves.
  const bool word = key.mods.control || key.mods.alt;
  switch (key.code) {
    case KeyCode::backspace:
      input.backspace();
      break;
    case KeyCode::left:
      word ? input.move_word_left() : input.move_left();
      break;
    case KeyCode::right:
      word ? input.move_word_right() : input.move_right();
      break;
    case KeyCode::up:
      move_up(app);
      break;
    case KeyCode::down:
      move_down(app);
      break;
    case KeyCode::home:
      input.move_home();
      break;
    case KeyCode::end:
      input.move_end();
      break;
    case KeyCode::del:
      input.delete_char();
      break;
    case KeyCode::character:
      // An unbound Control chord is never typed into the prompt.
      if (!key.mods.control) input.insert_char(key.ch);
      break;
    case KeyCode::escape:
      tap_escape(app);
      break;
    default:
      break;
  }
}

}  // namespace

void PermissionGate::shown(const std::optional<std::string>& id, Instant now) {
  // Redrawing the same request at every frame keeps its first time, so the delay is not restarted;
  // a new id, or none, restarts it.
  if (id == id_) return;
  id_ = id;
  since_ = now;
}

bool PermissionGate::armed(const std::string& id, Instant now) const {
  // The comparison is inclusive: a request shown at 100 s arms at exactly 100.5 s.
  return id_ == id && now - since_ >= kPermissionArmDelay;
}

std::optional<std::chrono::milliseconds> PermissionGate::until_armed(const std::string& id, Instant now) const {
  if (id_ != id || now - since_ >= kPermissionArmDelay) return std::nullopt;
  // Rounded up so a wait of under a millisecond is never reported as zero while the gate is still
  // closed; shown at 100 s and asked at 100.1 s, it gives 400 ms.
  return std::chrono::ceil<std::chrono::milliseconds>(since_ + kPermissionArmDelay - now);
}

// One row less than the viewport, so a page keeps one row of overlap; a viewport of 0 or 1 rows
// still pages by 1. For example, 30 rows give 29.
std::size_t page_rows(const App& app) { return std::max<std::size_t>(app.viewport_height, 2) - 1; }

void scroll_up(App& app, std::size_t rows) {
  // While following, the offset starts from the bottom. 100 rows in a 30-row viewport give 70 - 29
  // = 41 for one page, and the result never drops below 0.
  const std::size_t current = app.scroll.value_or(bottom_offset(app));
  app.scroll = current > rows ? current - rows : 0;
}

void scroll_down(App& app, std::size_t rows) {
  // Already following the newest output: there is nothing further down.
  if (!app.scroll) return;
  const std::size_t next = *app.scroll + rows;
  // Reaching or passing the bottom switches back to following, so new output scrolls into view
  // again; from 41, one page of 29 gives 70, which equals the bottom.
  if (next >= bottom_offset(app)) {
    app.scroll.reset();
  } else {
    app.scroll = next;
  }
}

namespace {

// Enter, Up, Down, Tab and Esc drive an open completion list or "@" search.
bool list_key(KeyCode code) {
  return code == KeyCode::enter || code == KeyCode::up || code == KeyCode::down || code == KeyCode::tab ||
         code == KeyCode::escape;
}

void main_input_key(App& app, const KeyEvent& key, const PermissionGate& gate,
                    std::chrono::steady_clock::time_point now) {
  // Any key other than Escape clears app.last_escape, so it stays set only across Escape presses
  // with nothing between them.
  if (key.code != KeyCode::escape) app.last_escape.reset();
  // Control chords bypass the plan review so the direct bindings, such as Ctrl-G opening the plan
  // in the editor, still reach it.
  if (app.plan_review && !key.mods.control) {
    handle_plan_review_key(app, key);
    return;
  }
  if (direct_binding(app, key)) return;
  // Escape first closes an open subagent view; next, while a turn is not idle, it interrupts
  // before a permission request can read it as Deny.
  if (key.code == KeyCode::escape && close_subagent(app)) return;
  if (key.code == KeyCode::escape && app.run_state != RunState::idle) {
    interrupt(app);
    return;
  }
  // An open completion list wins over the "@" search when both could take the key.
  if (list_key(key.code) && !completions(app).empty()) {
    handle_completion_key(app, key.code);
    return;
  }
  if (list_key(key.code) && app.file_search.mention_active()) {
    handle_file_search_key(app, key.code);
    return;
  }
  if (key.code == KeyCode::enter) {
    // Enter is never typed, even when hold_back_enter keeps it from submitting.
    if (!hold_back_enter(app)) submit(app);
    return;
  }
  if (key.code == KeyCode::back_tab) {
    cycle_session_rung(app);
    return;
  }
  // Reached only after the bindings above, so paging, Enter and bound chords still act while a
  // request is open. Every other key either answers or is dropped; none is typed, and an unbound
  // chord such as Ctrl-Y still answers because handle_permission_key reads only the character.
  if (const auto id = open_permission_id(app)) {
    // Too early, or held down: not an answer, and not text for the prompt.
    // An early key is held back visibly, so the person knows to press it again.
    if (key.kind == terminal::KeyKind::repeat) return;
    if (!gate.armed(id->value, now)) {
      // Records which request lost a key, so the prompt can say that it was held back.
      app.permission_key_held = id->value;
      return;
    }
    handle_permission_key(app, key);
    return;
  }
  edit(app, key);
}

}  // namespace

void handle_key(App& app, const KeyEvent& key, const PermissionGate& gate,
                std::chrono::steady_clock::time_point now) {
  // Releases are ignored, so one keystroke acts once even when the terminal reports both its press
  // and its release.
  if (key.kind == terminal::KeyKind::release) return;
  if (handle_view_key(app, key)) return;
  // Control chords still reach the main input's bindings (ctrl-c, ctrl-d).
  if (app.rewind && !key.mods.control && handle_rewind_key(app, key)) return;
  if (app.picker && !key.mods.control) {
    handle_picker_key(app, key);
    return;
  }
  main_input_key(app, key, gate, now);
  // The "@" mention follows every edit and cursor move.
  sync_file_search(app);
}

void handle_paste(App& app, const std::string& text) {
  // The plan review takes its change request in the input box.
  if ((open_permission_id(app) && !app.plan_review) || view_refuses_paste(app)) return;
  app.input.insert_str(text);
  sync_file_search(app);
}

void handle_mouse(App& app, const terminal::MouseEvent& mouse) {
  if (handle_view_mouse(app, mouse)) return;
  transcript_mouse(app, mouse);
}

}  // namespace vesk::tui
