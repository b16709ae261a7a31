// The subagents as the interface shows them: the list the conversation
// reports, and one subagent's recorded transcript shown in place of the main
// one. The recording is fetched through the conversation and fetched again
// about once a second while that subagent runs; a finished one is read once.
// Key and mouse handling, slash commands and the event loop's timer call the
// operations here; drawing reads `Recording` and the transcript in front.
//
// Threading: the event loop's thread only. A load runs wherever the
// conversation answers it; its answer is taken at a later timer tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/conversation.hpp"
#include "protocol/session.hpp"
#include "tui/transcript.hpp"

namespace vesk::tui {

class App;

namespace subagents {

// The subagent transcript view's own state.
struct Recording {
  // Scroll of the view: none follows the newest output; drawing writes the
  // viewport and content heights of the last frame.
  std::optional<std::size_t> scroll;
  std::size_t viewport = 0;
  std::size_t content = 0;
  // The load in flight; dropping it discards its answer.
  std::optional<conversation::Answer<std::vector<protocol::SessionEvent>>> pending;
  Transcript recorded;  // as of the last load that worked
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> loaded_at;
  std::set<std::size_t> expanded;
  bool compact = false;
  // A load has answered (with events or an error) since the view opened.
  bool loaded = false;
};

}  // namespace subagents

// The listed subagent whose transcript is shown; none when no view is open
// or its id has left the list.
const conversation::SubagentView* shown_subagent(const App& app);
bool subagent_view_open(const App& app);

// Opens the view on `id` and starts its first load at once.
void show_subagent(App& app, std::string id);
// Whether a view was open.
bool close_subagent(App& app);
// The next running subagent after the shown one, wrapping; flashes when none runs.
void cycle_subagent(App& app);
// A click on a subagent row: closes the view when it shows that subagent,
// else opens it. False (nothing changes) for any other row.
bool open_subagent_at(App& app, std::uint16_t row);
// How long the subagent has been listed; none for an id not listed.
std::optional<std::chrono::nanoseconds> subagent_elapsed(const App& app, const std::string& id);
// Takes a finished load and starts the next one when it is due.
void tick_subagent_recording(App& app);

// The transcript in front: the recording while a subagent view is open, else the main one.
Transcript& front_transcript(App& app);
std::set<std::size_t>& front_expanded(App& app);
void toggle_expanded(App& app, std::size_t cell);
// Puts the newest assistant reply of the transcript in front on the clipboard
// (through `pending_copy`) and says how many lines it took.
void copy_last_reply(App& app);
// Lines of `text` as a copy counts them: a final line feed starts no line.
std::size_t copied_lines(std::string_view text);
// A click on a tool run's row (as the last frame drew it) expands or folds it.
bool toggle_at(App& app, std::uint16_t row);
// Expands (or folds again) the newest tool run that can be expanded.
void toggle_last_expandable(App& app);

}  // namespace vesk::tui
