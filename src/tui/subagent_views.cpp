/*
 * Tracks which subagents are listed and since when, and shows one subagent's recorded transcript
 * in place of the main one. All state lives on App: `subagents` and `subagent_seen` hold the list
 * and first sightings, while `viewed_subagent` and `recording` hold the open view. Opening a view
 * resets the recording and starts a load; each timer tick polls that load, replays a good answer
 * into a fresh transcript, and starts the next load once a second has passed, unless the subagent
 * has finished and been read. The front-transcript helpers send copy and expand actions to
 * whichever transcript is currently shown.
 */
#include "tui/subagent_views.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tui/app.hpp"

namespace vesk::tui {
namespace {

using namespace std::chrono_literals;

// How long a running subagent's recording stays before it is read again.
constexpr auto kReloadAfter = 1s;

// First view with this id, or nullptr when none is listed.
const conversation::SubagentView* listed(const std::vector<conversation::SubagentView>& list, const std::string& id) {
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& view) { return view.agent_id == id; });
  return found == list.end() ? nullptr : &*found;
}

// Wiping the recording also drops any pending load, so an answer meant for a previous view is
// never taken.
void reset_recording(App& app) {
  app.recording = {};
  // Headlines read relative to the session's directory, as in the main transcript.
  app.recording.recorded.cwd = app.transcript.cwd;
}

// Takes the answer of the load in flight; false while it has not come.
bool take_answer(App& app) {
  auto& rec = app.recording;
  // The outer optional says whether the answer has arrived; the inner value holds either the
  // events or an error.
  auto answer = rec.pending->poll();
  if (!answer) return false;
  if (*answer) {
    // Replaying into a fresh transcript keeps cells from an earlier load from piling up, and a
    // failed load never reaches this branch, so the last good cells stay on screen.
    Transcript fresh;
    fresh.cwd = app.transcript.cwd;
    fresh.replay_recorded(**answer);
    rec.recorded = std::move(fresh);
    rec.error.reset();
    rec.loaded = true;
  } else if (answer->error() == conversation::ConversationError::session_ended()) {
    // The reader went away without answering: nothing was learnt, so a
    // finished subagent is read again at the next chance.
    rec.error = "transcript reader stopped";
  } else {
    // Any other error counts as a finished read, so a finished subagent that failed to load is not
    // asked again.
    rec.error = answer->error().message();
    rec.loaded = true;
  }
  rec.pending.reset();
  // Set for errors too, so the next load waits at least kReloadAfter after any answer.
  rec.loaded_at = app.clock->now();
  return true;
}

}  // namespace

const conversation::SubagentView* shown_subagent(const App& app) {
  return app.viewed_subagent ? listed(app.subagents, *app.viewed_subagent) : nullptr;
}

bool subagent_view_open(const App& app) { return shown_subagent(app) != nullptr; }

// The finish check must compare the old list with the new one, so `subagents` is replaced only at
// the end.
void App::set_subagents(std::vector<conversation::SubagentView> list) {
  const auto now = clock->now();
  // try_emplace keeps an id's first sighting time across later lists.
  for (const auto& view : list) subagent_seen.try_emplace(view.agent_id, now);
  if (viewed_subagent) {
    // A view open on a running subagent closes when that subagent finishes.
    const auto* before = listed(subagents, *viewed_subagent);
    const auto* after = listed(list, *viewed_subagent);
    // An empty status means running; only a running-to-finished change closes the view, so a view
    // opened on a finished subagent stays open.
    if (before && !before->status && after && after->status) close_subagent(*this);
  }
  // Forgetting ids that left makes a returning id count its elapsed time from zero again.
  std::erase_if(subagent_seen, [&](const auto& entry) { return !listed(list, entry.first); });
  if (viewed_subagent && !listed(list, *viewed_subagent)) close_subagent(*this);
  subagents = std::move(list);
}

void show_subagent(App& app, std::string id) {
  app.subagent_list.reset();
  app.viewed_subagent = std::move(id);
  reset_recording(app);
  app.selection.clear();
  // With loaded_at reset, this tick starts the first load at once.
  tick_subagent_recording(app);
}

bool close_subagent(App& app) {
  // Clears the id and reports whether one was set.
  if (!std::exchange(app.viewed_subagent, std::nullopt)) return false;
  reset_recording(app);
  app.selection.clear();
  return true;
}

void cycle_subagent(App& app) {
  std::vector<const std::string*> running;
  for (const auto& view : app.subagents) {
    if (!view.status) running.push_back(&view.agent_id);
  }
  if (running.empty()) {
    app.set_flash("no running subagents — /subagents opens history");
    return;
  }
  // Index 0 is used when nothing is viewed or the viewed subagent is not running. Example: with a,
  // b, c running and c shown, c is at index 2, and (2 + 1) % 3 = 0 picks a.
  std::size_t next = 0;
  if (app.viewed_subagent) {
    auto at = std::find_if(running.begin(), running.end(), [&](const auto* id) { return *id == *app.viewed_subagent; });
    if (at != running.end()) next = (static_cast<std::size_t>(at - running.begin()) + 1) % running.size();
  }
  show_subagent(app, *running[next]);
}

bool open_subagent_at(App& app, std::uint16_t row) {
  auto hit = std::find_if(app.subagent_rows.begin(), app.subagent_rows.end(),
                          [&](const auto& entry) { return entry.first == row; });
  if (hit == app.subagent_rows.end()) return false;
  std::string id = hit->second;
  // Clicking the row of the subagent already shown closes the view.
  if (app.viewed_subagent == id) {
    close_subagent(app);
  } else {
    show_subagent(app, std::move(id));
  }
  return true;
}

std::optional<std::chrono::nanoseconds> subagent_elapsed(const App& app, const std::string& id) {
  auto seen = app.subagent_seen.find(id);
  if (seen == app.subagent_seen.end()) return std::nullopt;
  const auto now = app.clock->now();
  // A clock that reads earlier than the sighting gives zero instead of a negative time.
  if (now < seen->second) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - seen->second);
}

void tick_subagent_recording(App& app) {
  if (!app.viewed_subagent) return;
  auto& rec = app.recording;
  // An answer still in flight means no new load: only one runs at a time.
  if (rec.pending && !take_answer(app)) return;
  const auto* view = listed(app.subagents, *app.viewed_subagent);
  // A finished subagent is read once; the session-ended path leaves `loaded` false, so that read
  // is tried again.
  if (view && view->status && rec.loaded) return;
  if (rec.loaded_at) {
    const auto now = app.clock->now();
    // Also waits when the clock reads earlier than the last answer.
    if (now < *rec.loaded_at || now - *rec.loaded_at < kReloadAfter) return;
  }
  if (!app.conversation) {
    rec.error = "child transcripts are unavailable";
    rec.loaded = true;
    rec.loaded_at = app.clock->now();
    return;
  }
  rec.pending.emplace(app.conversation->subagent_transcript(*app.viewed_subagent));
}

Transcript& front_transcript(App& app) {
  return subagent_view_open(app) ? app.recording.recorded : app.transcript;
}

std::set<std::size_t>& front_expanded(App& app) {
  return subagent_view_open(app) ? app.recording.expanded : app.expanded;
}

void toggle_expanded(App& app, std::size_t cell) {
  auto& set = front_expanded(app);
  // erase returns 0 when the cell was absent, so the toggle then inserts it.
  if (!set.erase(cell)) set.insert(cell);
}

// "a\nb" has 1 break plus the unterminated line, so 2; "a\n\n" has 2 breaks and ends in a line
// feed, so 2.
std::size_t copied_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.ends_with('\n') ? breaks : breaks + 1;
}

void copy_last_reply(App& app) {
  const auto& cells = front_transcript(app).cells;
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    const auto* reply = it->get_if<Cell::Assistant>();
    if (!reply) continue;
    // Only the newest reply counts: copying an older one would pass it off as the latest.
    if (reply->text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) break;
    // The raw text is copied untrimmed, leading spaces and final line feed included.
    app.pending_copy = reply->text;
    app.set_flash(fmt::format("copied {} lines", copied_lines(reply->text)));
    return;
  }
  app.set_flash("nothing to copy yet");
}

bool toggle_at(App& app, std::uint16_t row) {
  // hit_rows are the rows of the last drawn frame, paired with cell indices.
  auto hit = std::find_if(app.hit_rows.begin(), app.hit_rows.end(), [&](const auto& entry) { return entry.first == row; });
  if (hit == app.hit_rows.end()) return false;
  toggle_expanded(app, hit->second);
  return true;
}

void toggle_last_expandable(App& app) {
  if (auto last = front_transcript(app).last_expandable()) {
    toggle_expanded(app, *last);
  } else {
    app.set_flash("nothing to expand");
  }
}

}  // namespace vesk::tui
