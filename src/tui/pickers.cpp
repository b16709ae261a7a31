/*
 * Handles the model, provider and MCP pickers, slash-command completion, and the keys of the file
 * search. The pickers share App::picker. Each call filters the App's own lists again through
 * Needle, so the stored selection can point past the rows and is clamped wherever it is used, as
 * in picker_effective. MCP actions go through app.mcp_manage; a failure is stored in
 * app.mcp_activity under the server's name, and the picker row shows that message in place of its
 * usual state.
 */
#include "tui/pickers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/utf8.hpp"
#include "tui/session_control.hpp"
#include "tui/switches.hpp"
#include "tui/text_fold.hpp"

namespace vesk::tui {
namespace {

using terminal::KeyCode;

// Stored as a server's activity message when this App has no mcp_manage to carry out a change.
constexpr const char* kCannotManage = "this interface cannot change `.mcp.json` — edit it directly";

// A row is kept when either of its texts holds the trimmed, lower-cased filter.
class Needle {
 public:
  // The filter is decoded lossily, trimmed and lower-cased once; a row is kept by a plain
  // substring match, and an empty needle keeps every row. A filter of "  GPT " keeps an id like
  // "gpt-4o".
  explicit Needle(const std::string& filter)
      : needle_(lower_case(support::utf8::trim_white_space(support::utf8::decode_lossy(filter)))) {}
  bool keeps(std::string_view a, std::string_view b) const {
    return needle_.empty() || lower_case(a).find(needle_) != std::string::npos ||
           lower_case(b).find(needle_) != std::string::npos;
  }

 private:
  std::string needle_;
};

bool picker_is(const App& app, Picker::Kind kind) { return app.picker && app.picker->kind == kind; }

template <typename Row, typename Texts>
std::vector<const Row*> filtered(const App& app, Picker::Kind kind, const std::vector<Row>& list, Texts texts) {
  std::vector<const Row*> out;
  if (!picker_is(app, kind)) return out;
  const Needle needle(app.picker->filter);
  for (const auto& row : list) {
    const auto [a, b] = texts(row);
    if (needle.keeps(a, b)) out.push_back(&row);
  }
  return out;
}

// The name of the highlighted MCP row, when there is one.
std::optional<std::string> selected_mcp(const App& app) {
  // Clamps the stored selection to the last filtered row, as the drawing does.
  const auto rows = picker_mcp(app);
  if (rows.empty()) return std::nullopt;
  return rows[std::min(app.picker->selected, rows.size() - 1)]->name;
}

void remove_last_char(std::string& text) {
  if (text.empty()) return;
  std::size_t cut = text.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.erase(cut);
}

// The cursor's character column on `line` as a byte offset, clamped to the line's end.
std::size_t byte_offset(std::string_view line, std::size_t column) {
  // A byte that does not decode counts as one character; in "héllo", column 2 is byte 3.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < column && pos < line.size(); ++n) {
    const auto d = support::utf8::decode_at(line, pos);
    pos += d ? d->length : 1;
  }
  return std::min(pos, line.size());
}

}  // namespace

// With no model list, the App records an info message in the transcript and no picker opens.
// Otherwise the picker opens with an empty filter on the current model, or on the first model when
// the current one is not listed.
void open_model_picker(App& app) {
  if (app.models.empty()) {
    app.transcript.push(Cell::info(fmt::format(
        "model: {}\n\nNo model list is on hand for {}, so there is nothing to \nchoose between here. `/model <id>` still "
        "switches to whatever you name.",
        app.model.empty() ? "(unset)" : app.model, app.provider ? *app.provider : "this provider")));
    return;
  }
  const auto it = std::ranges::find_if(app.models, [&](const auto& m) { return m.id == app.model; });
  app.picker = Picker{Picker::Kind::models, "", it == app.models.end() ? 0 : static_cast<std::size_t>(it - app.models.begin())};
}

// Same as the model picker: with no provider list it leaves a message and opens nothing, and
// otherwise it opens on the current route when that route is listed.
void open_provider_picker(App& app) {
  if (app.providers.empty()) {
    app.transcript.push(Cell::info(fmt::format(
        "provider: {}\n\nThis session was not told which providers are registered, so there \nis nothing to choose "
        "between here. `/provider <name>` still points the next \nsession at whatever you name.",
        app.provider ? *app.provider : "(unset)")));
    return;
  }
  std::size_t selected = 0;
  if (app.provider) {
    const auto it = std::ranges::find_if(app.providers, [&](const auto& p) { return p.route == *app.provider; });
    if (it != app.providers.end()) selected = static_cast<std::size_t>(it - app.providers.begin());
  }
  app.picker = Picker{Picker::Kind::providers, "", selected};
}

namespace {

// Which rows run old code now: asked as the picker opens and on `r`.
void mark_stale_mcp(App& app) {
  // Without mcp_manage the stale marks are left as they are. Otherwise each server missing from
  // the answer has its mark cleared.
  if (!app.mcp_manage) return;
  const auto stale = app.mcp_manage->stale();
  for (auto& row : app.mcp_servers) {
    const auto it = stale.find(row.name);
    row.stale = it == stale.end() ? std::string() : it->second;
  }
}

}  // namespace

void open_mcp_picker(App& app) {
  // The stale marks are refreshed before the empty check.
  mark_stale_mcp(app);
  if (app.mcp_servers.empty()) {
    app.transcript.push(Cell::info("no MCP servers configured\n  add one with `vesk mcp add --transport http <name> <url>`"));
    return;
  }
  // Opens on the first server that still waits for a sign-in.
  const auto it =
      std::ranges::find_if(app.mcp_servers, [](const auto& s) { return s.trusted && s.remote && !s.signed_in; });
  // The filter starts empty, so an index into mcp_servers is also the index into the filtered
  // rows.
  app.picker = Picker{Picker::Kind::mcp, "", it == app.mcp_servers.end() ? 0 : static_cast<std::size_t>(it - app.mcp_servers.begin())};
}

void type_into_picker(App& app, char32_t ch) {
  // Appends the code point to the filter as UTF-8; does nothing when no picker is open.
  if (app.picker) support::utf8::append(app.picker->filter, ch);
}

std::vector<const provider_api::ModelInfo*> picker_models(const App& app) {
  return filtered(app, Picker::Kind::models, app.models, [](const provider_api::ModelInfo& m) {
    return std::pair<std::string_view, std::string_view>(m.id, m.display_name);
  });
}

std::vector<const ProviderChoice*> picker_providers(const App& app) {
  return filtered(app, Picker::Kind::providers, app.providers, [](const ProviderChoice& p) {
    return std::pair<std::string_view, std::string_view>(p.route, p.label);
  });
}

std::vector<const McpServerStatus*> picker_mcp(const App& app) {
  return filtered(app, Picker::Kind::mcp, app.mcp_servers, [](const McpServerStatus& s) {
    return std::pair<std::string_view, std::string_view>(s.name, s.description);
  });
}

std::size_t picker_row_count(const App& app) {
  if (!app.picker) return 0;
  switch (app.picker->kind) {
    case Picker::Kind::models: return picker_models(app).size();
    case Picker::Kind::providers: return picker_providers(app).size();
    case Picker::Kind::mcp: return picker_mcp(app).size();
  }
  return 0;
}

std::size_t picker_effective(const App& app) {
  const std::size_t rows = picker_row_count(app);
  // A stored selection of 7 with 3 rows gives 2; with no rows it gives 0.
  return rows == 0 ? 0 : std::min(app.picker->selected, rows - 1);
}

void toggle_selected_mcp(App& app) {
  const auto name = selected_mcp(app);
  if (!name) return;
  if (!app.mcp_manage) {
    app.mcp_activity[*name] = kCannotManage;
    return;
  }
  // The name came from mcp_servers through picker_mcp, so the search finds it.
  const auto server = std::ranges::find_if(app.mcp_servers, [&](const auto& s) { return s.name == *name; });
  const bool enabled = server->enabled;
  // Passing the current enabled flag as "disabled" asks to flip it. The local flag changes only
  // after mcp_manage succeeds; on failure the error becomes the row's activity message.
  if (auto changed = app.mcp_manage->set_disabled(*name, enabled); !changed) {
    app.mcp_activity[*name] = changed.error();
    return;
  }
  server->enabled = !enabled;
  app.mcp_activity.erase(*name);
}

void remove_selected_mcp(App& app) {
  const auto name = selected_mcp(app);
  if (!name) return;
  if (!app.mcp_manage) {
    app.mcp_activity[*name] = kCannotManage;
    return;
  }
  if (auto removed = app.mcp_manage->remove(*name); !removed) {
    app.mcp_activity[*name] = removed.error();
    return;
  }
  // The stored selection is not moved, because it is clamped wherever it is used. The picker
  // closes once no server is left.
  std::erase_if(app.mcp_servers, [&](const McpServerStatus& s) { return s.name == *name; });
  app.mcp_activity.erase(*name);
  if (app.mcp_servers.empty()) app.picker.reset();
}

void auth_selected_mcp(App& app) {
  const auto name = selected_mcp(app);
  if (!name) return;
  // A failed start of the sign-in becomes the row's activity message; on success nothing is
  // recorded.
  if (auto started = app.mcp_login(*name); !started) app.mcp_activity[*name] = started.error();
}

void refresh_mcp(App& app) {
  if (!app.mcp_manage) return;
  auto fresh = app.mcp_manage->refresh();
  // On failure the error goes to the transcript and the old list is kept.
  if (!fresh) {
    app.transcript.push(Cell::error(fresh.error()));
    return;
  }
  app.mcp_servers = std::move(*fresh);
  // Each server reported as restarted gets an info message, and the new list is then marked stale
  // again.
  for (const auto& name : app.mcp_manage->restart_retrusted()) {
    app.transcript.push(
        Cell::info(fmt::format("MCP server `{}` starts again: its program changed and is trusted again", name)));
  }
  mark_stale_mcp(app);
}

void handle_picker_key(App& app, const terminal::KeyEvent& key) {
  if (!app.picker) return;
  // Counted before the key is applied, so the selection moves over the rows as they were before
  // this key.
  const std::size_t rows = picker_row_count(app);
  const std::size_t effective = picker_effective(app);
  switch (key.code) {
    case KeyCode::backspace:
      remove_last_char(app.picker->filter);
      return;
    case KeyCode::up:
      // Wraps around: with 5 rows, up from 0 goes to 4 and down from 4 goes to 0.
      if (rows > 0) app.picker->selected = (effective + rows - 1) % rows;
      return;
    case KeyCode::down:
    case KeyCode::tab:
      if (rows > 0) app.picker->selected = (effective + 1) % rows;
      return;
    case KeyCode::escape:
      app.picker.reset();
      return;
    default:
      break;
  }
  // In the MCP picker, enter and i sign in, space toggles, r refreshes and x removes, so those
  // four characters cannot be typed into the filter; other characters still are.
  if (app.picker->kind == Picker::Kind::mcp) {
    if (key.code == KeyCode::enter) {
      auth_selected_mcp(app);
    } else if (key.code == KeyCode::character) {
      switch (key.ch) {
        case U'i': auth_selected_mcp(app); break;
        case U' ': toggle_selected_mcp(app); break;
        case U'r': refresh_mcp(app); break;
        case U'x': remove_selected_mcp(app); break;
        default: type_into_picker(app, key.ch); break;
      }
    }
    return;
  }
  if (key.code == KeyCode::character) {
    type_into_picker(app, key.ch);
    return;
  }
  if (key.code != KeyCode::enter) return;
  if (app.picker->kind == Picker::Kind::models) {
    const auto models = picker_models(app);
    if (effective >= models.size()) return;
    // The id is copied out before the picker closes and the model is switched.
    const std::string id = models[effective]->id;
    app.picker.reset();
    set_model_aloud(app, id);
  } else {
    const auto providers = picker_providers(app);
    if (effective >= providers.size()) return;
    const std::string route = providers[effective]->route;
    app.picker.reset();
    set_provider_aloud(app, route);
  }
}

std::vector<const slash_commands::SlashCommand*> completions(const App& app) {
  // Completions show only for single-line input that starts with '/' and has no whitespace after
  // it, so typing a space after the command name ends them.
  if (app.input.lines.size() > 1) return {};
  const std::string_view line = app.input.lines.empty() ? std::string_view() : app.input.lines.front();
  if (!line.starts_with('/')) return {};
  const std::string_view rest = line.substr(1);
  for (std::size_t pos = 0; pos < rest.size();) {
    const auto d = support::utf8::decode_at(rest, pos);
    if (d && support::utf8::is_white_space(d->code_point)) return {};
    pos += d ? d->length : 1;
  }
  return app.slash_commands.matching(rest);
}

void complete(App& app) {
  const auto rows = completions(app);
  if (rows.empty()) return;
  const std::string name = rows[std::min(app.completion_selected, rows.size() - 1)]->name;
  // The input is replaced by "/name ", one code point at a time, so the cursor ends after the
  // trailing space; the first byte that does not decode stops the copy.
  app.input.clear();
  app.input.row = 0;
  app.input.column = 0;
  const std::string text = fmt::format("/{} ", name);
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = support::utf8::decode_at(text, pos);
    if (!d) break;
    app.input.insert_char(d->code_point);
    pos += d->length;
  }
  app.completion_selected = 0;
}

void handle_completion_key(App& app, KeyCode code) {
  const std::size_t n = completions(app).size();
  if (n == 0) return;
  const std::size_t effective = std::min(app.completion_selected, n - 1);
  switch (code) {
    // Enter completes the highlighted command and submits it in one step.
    case KeyCode::enter:
      complete(app);
      submit(app);
      return;
    case KeyCode::tab: complete(app); return;
    // Up and down wrap, as in the pickers.
    case KeyCode::up: app.completion_selected = (n + effective - 1) % n; return;
    case KeyCode::down: app.completion_selected = (effective + 1) % n; return;
    case KeyCode::escape:
      // Clearing the input also hides the completions, because they are derived from the input.
      app.input.clear();
      app.input.row = 0;
      app.input.column = 0;
      return;
    default: return;
  }
}

void sync_file_search(App& app) {
  const auto& input = app.input;
  // A cursor row past the last line searches an empty line.
  const std::string_view line = input.row < input.lines.size() ? std::string_view(input.lines[input.row]) : std::string_view();
  app.file_search.update(line, byte_offset(line, input.column));
}

void handle_file_search_key(App& app, KeyCode code) {
  auto& search = app.file_search;
  const std::size_t n = search.count();
  switch (code) {
    case KeyCode::enter:
    case KeyCode::tab:
      // Tab and enter both insert the chosen match over its range of the line, if there is one,
      // and close the search either way.
      if (auto chosen = search.accept()) app.input.replace_line_range(chosen->start, chosen->end, chosen->text);
      search.dismiss();
      return;
    case KeyCode::up:
      // Unlike the pickers, up and down stop at the ends without wrapping: with 4 results a stored
      // 9 counts as 3, so up gives 2, and down on the last result stays there.
      if (n > 0) search.selected = std::min(search.selected, n - 1) - (std::min(search.selected, n - 1) > 0 ? 1 : 0);
      return;
    case KeyCode::down:
      if (n > 0) search.selected = std::min(std::min(search.selected, n - 1) + 1, n - 1);
      return;
    case KeyCode::escape: search.dismiss(true); return;
    default: return;
  }
}

}  // namespace vesk::tui
