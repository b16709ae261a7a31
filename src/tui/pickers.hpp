// Choosing without typing exact names: the model, provider and MCP server
// pickers (one shared state, one filtering rule), the slash-command
// completion of a one-word "/" input, and the "@" file completion. These are
// the App's operations for them and the keys that drive them while they are
// open; drawing reads the same filtered rows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/event.hpp"
#include "tui/app.hpp"

namespace vesk::tui {

// Each explains itself in an Info cell, and opens nothing, when its list is empty.
void open_model_picker(App& app);
void open_provider_picker(App& app);
void open_mcp_picker(App& app);
void type_into_picker(App& app, char32_t ch);

// The filtered rows of the open picker, in list order; empty unless the
// open picker has that kind.
std::vector<const provider_api::ModelInfo*> picker_models(const App& app);
std::vector<const ProviderChoice*> picker_providers(const App& app);
std::vector<const McpServerStatus*> picker_mcp(const App& app);
std::size_t picker_row_count(const App& app);
// The highlighted row: `selected` clamped to the last filtered row.
std::size_t picker_effective(const App& app);

// The selected server's actions. A refusal, or the lack of a handle to manage
// the servers, is shown on the server's row; a failed refresh as an error.
void toggle_selected_mcp(App& app);
void remove_selected_mcp(App& app);
void auth_selected_mcp(App& app);
void refresh_mcp(App& app);
// The latest sign-in step of a server, while there is one.
std::optional<std::string_view> mcp_activity(const App& app, std::string_view server);

// A key while a picker is open (Control chords go to the main input).
void handle_picker_key(App& app, const terminal::KeyEvent& key);

// Slash rows for a one-line input that is "/" and one word.
std::vector<const slash_commands::SlashCommand*> completions(const App& app);
// Replaces the input with the highlighted completion and a blank.
void complete(App& app);
void handle_completion_key(App& app, terminal::KeyCode code);

// Hands the cursor's line to the "@" mention tracking; after every edit.
void sync_file_search(App& app);
void handle_file_search_key(App& app, terminal::KeyCode code);

}  // namespace vesk::tui
