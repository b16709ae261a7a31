/*
 * Carries out a slash command submitted from the input box. run_command looks the name up in the
 * App's command table. Prompt rows are sent as prompts built from their file and arguments, and
 * built-in kinds go to run_built_in, which hands each kind to its helper. Arguments are trimmed on
 * both ends for every kind except fast, whose parser trims them itself. Helpers report problems as
 * error cells or a flash instead of returning them. send_text is the one path here that starts a
 * turn.
 */
#include "tui/slash_run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "slash-commands/invocation.hpp"
#include "support/json_node.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"
#include "tui/loops.hpp"
#include "tui/pickers.hpp"
#include "tui/session_control.hpp"
#include "tui/slash.hpp"
#include "tui/switches.hpp"

namespace vesk::tui {
namespace {

namespace fs = std::filesystem;
using slash_commands::Kind;

// If the prompt cannot be built, only the error is shown. Otherwise the typed line, trimmed,
// appears as the user's entry, while the expanded prompt is what gets sent.
void run_prompt_row(App& app, std::string_view line, const slash_commands::PromptAction& action, std::string_view args) {
  auto prompt = slash_commands::command_prompt(action.file, args);
  if (!prompt) {
    app.transcript.push(Cell::error(std::move(prompt.error())));
    return;
  }
  app.transcript.push(Cell::user(std::string(support::utf8::trim_white_space(line))));
  send_text(app, std::move(*prompt));
}

void new_session(App& app) {
  // Loops belong to the session, so a new session clears them and says so.
  if (!app.schedules->is_empty()) {
    app.transcript.push(Cell::info("loops stopped with the session"));
    app.schedules->clear();
  }
  // When the chosen provider differs from the running session's, the new session goes to that
  // route, carrying the model unless it is empty. Otherwise the same route restarts.
  if (app.provider && app.session_provider != app.provider) {
    start_session_on(app, *app.provider, app.model.empty() ? std::nullopt : std::optional<std::string>(app.model));
  } else {
    start_new_session(app);
  }
}

void cycle_or_set_effort(App& app, std::string_view args) {
  std::optional<protocol::ReasoningEffort> chosen;
  // "unset" and "default" both clear the effort.
  if (args == "unset" || args == "default") {
    chosen = std::nullopt;
  } else if (!args.empty()) {
    auto parsed = protocol::parse_reasoning_effort(args);
    if (!parsed) {
      app.transcript.push(Cell::error(parsed.error()));
      return;
    }
    chosen = *parsed;
  } else {
    auto list = offered_efforts(app);
    if (list.empty()) {
      // With nothing offered, every known effort is built by casting each index of the word table.
      for (std::size_t i = 0; i < protocol::kReasoningEffortWords.size(); ++i) {
        list.push_back(static_cast<protocol::ReasoningEffort>(i));
      }
    }
    // With no current effort, the first in the list is taken. From the last one, or from one
    // missing from the list, chosen stays none and the effort is unset. So repeated calls cycle
    // through the list and then back to unset.
    const auto now = app.effort;
    if (!now) {
      chosen = list.front();
    } else if (auto it = std::find(list.begin(), list.end(), *now); it != list.end() && it + 1 != list.end()) {
      chosen = *(it + 1);
    }
  }
  set_reasoning_effort_aloud(app, chosen);
}

void set_tier(App& app, std::string_view args) {
  auto tier = slash::service_tier(args);
  if (!tier) {
    app.transcript.push(Cell::error(tier.error()));
    return;
  }
  auto chosen = *tier;
  // A bare /fast toggles: fast becomes standard, and flex or unset becomes fast.
  if (chosen == slash::ServiceTier::none_given) {
    const bool fast = app.service_tier == config_types::ServiceTier::fast;
    chosen = fast ? slash::ServiceTier::standard : slash::ServiceTier::fast;
  }
  switch (chosen) {
    case slash::ServiceTier::fast: app.service_tier = config_types::ServiceTier::fast; break;
    case slash::ServiceTier::flex: app.service_tier = config_types::ServiceTier::flex; break;
    // Standard is stored as no tier at all. The conversation then gets the same value as the App.
    default: app.service_tier.reset(); break;
  }
  app.conversation->set_service_tier(app.service_tier);
}

// Turns text into a Markdown quote. The prefix opens the first line, and every newline is followed
// by "> ". Trailing blanks are cut first so the quote does not end with empty quoted lines. For
// example, "a\nb" with the prefix "> " gives "> a\n> b".
std::string quoted_lines(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  for (char c : support::utf8::trim_white_space_end(text)) {
    out += c;
    if (c == '\n') out += "> ";
  }
  return out;
}

// Plans, user text and assistant text go under level-two headings, and tool calls become list
// items with their status. Errors, info and warnings become quotes. Any other cell kind is left
// out.
std::string export_document(const Transcript& transcript) {
  std::string doc;
  for (const auto& cell : transcript.cells) {
    std::visit(support::Overloaded{
                   [&](const Cell::Plan& c) {
                     doc += fmt::format("## Plan\n\n{}\n\n", support::utf8::trim_white_space_end(c.plan));
                   },
                   [&](const Cell::User& c) {
                     doc += fmt::format("## User\n\n{}\n\n", support::utf8::trim_white_space_end(c.text));
                   },
                   [&](const Cell::Assistant& c) {
                     doc += fmt::format("## Assistant\n\n{}\n\n", support::utf8::trim_white_space_end(c.text));
                   },
                   [&](const Cell::Tool& c) {
                     const std::string_view status =
                         c.status ? protocol::kToolStatusWords[static_cast<std::size_t>(*c.status)] : "running";
                     doc += fmt::format("- `{}` {} — {}\n", c.name, c.headline, status);
                     if (!c.detail.empty()) {
                       doc += fmt::format("  - {}\n", support::utf8::trim_white_space_end(c.detail));
                     }
                     doc += "\n";
                   },
                   [&](const Cell::Error& c) { doc += quoted_lines("> **error:** ", c.text) + "\n\n"; },
                   [&](const Cell::Info& c) { doc += quoted_lines("> ", c.text) + "\n\n"; },
                   [&](const Cell::Warning& c) { doc += quoted_lines("> **warning:** ", c.text) + "\n\n"; },
                   [](const auto&) {},
               },
               cell.value());
  }
  return doc;
}

void export_to(App& app, std::string_view args) {
  if (args.empty()) {
    app.transcript.push(Cell::error("where to? `/export <path>`"));
    return;
  }
  std::string path(args);
  // Only "~" and "~/..." expand, and only when HOME is set. "~name" stays as typed and is then
  // treated as relative.
  if (const char* home = std::getenv("HOME"); home && path.starts_with("~")) {
    if (path == "~") {
      path = home;
    } else if (path.starts_with("~/")) {
      path = (fs::path(home) / path.substr(2)).string();
    }
  }
  // A relative path is joined to the App's cwd, not to the process's directory.
  if (!path.starts_with("/")) path = (fs::path(app.cwd) / path).string();
  const auto parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // Missing parent directories are created first. A failure there stops the export before any
    // file is opened.
    fs::create_directories(parent, ec);
    if (ec) {
      app.transcript.push(Cell::error(fmt::format("creating {}: {}", parent.string(), ec.message())));
      return;
    }
  }
  const auto doc = export_document(app.transcript);
  // trunc overwrites an existing file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
  if (out) out.close();
  // The stream is checked after the open, the write and the close. The message shown is taken from
  // errno at this point.
  if (!out) {
    app.transcript.push(Cell::error(fmt::format("writing {}: {}", path, std::generic_category().message(errno))));
    return;
  }
  app.transcript.push(Cell::info(fmt::format("exported to {}", path)));
}

void mcp(App& app, std::string_view args) {
  if (args.empty()) {
    open_mcp_picker(app);
    return;
  }
  if (!args.starts_with("login")) {
    app.transcript.push(Cell::error(
        fmt::format("/mcp takes nothing, or `login <name>` — not {}", support::json::debug_quoted(args))));
    return;
  }
  // substr(5) drops the word "login", and the trim removes the blanks after it.
  const auto name = support::utf8::trim_white_space(args.substr(5));
  if (name.empty()) {
    app.transcript.push(Cell::error("which server? `/mcp login <name>`"));
    return;
  }
  // mcp_login only starts the authorization, so the info cell says it is under way, not finished.
  if (auto started = app.mcp_login(std::string(name)); !started) {
    app.transcript.push(Cell::error(started.error()));
    return;
  }
  app.transcript.push(Cell::info(fmt::format("authorizing `{}`...", name)));
}

// Where the first white-space character of `text` starts, or its end.
std::size_t first_space(std::string_view text) {
  // A malformed UTF-8 sequence ends the scan as if no blank were found.
  for (std::size_t pos = 0; pos < text.size();) {
    auto decoded = support::utf8::decode_at(text, pos);
    if (!decoded) return text.size();
    if (support::utf8::is_white_space(decoded->code_point)) return pos;
    pos += decoded->length;
  }
  return text.size();
}

void loop(App& app, std::string_view args) {
  const auto split = first_space(args);
  // The first word goes to run_loop_command as typed, and the rest is trimmed. "5m check the
  // build" splits into "5m" and "check the build".
  run_loop_command(app, args.substr(0, split), support::utf8::trim_white_space(args.substr(split)));
}

void subagents(App& app, std::string_view args) {
  if (!args.empty()) {
    // The argument must equal a recorded agent id exactly. A miss only sets a flash.
    const bool known = std::any_of(app.subagents.begin(), app.subagents.end(),
                                   [&](const auto& s) { return s.agent_id == args; });
    if (known) {
      show_subagent(app, std::string(args));
    } else {
      app.set_flash(fmt::format("unknown subagent: {}", args));
    }
    return;
  }
  if (app.subagents.empty()) {
    app.set_flash("no subagents recorded");
    return;
  }
  app.subagent_list = 0;
}

void run_built_in(App& app, Kind kind, std::string_view args) {
  switch (kind) {
    case Kind::help: app.transcript.push(Cell::info(help_text(app.slash_commands))); return;
    // Clearing also resets the scroll, since the old offset no longer points into anything.
    case Kind::clear:
      app.transcript.clear();
      app.scroll.reset();
      return;
    case Kind::new_session: new_session(app); return;
    case Kind::quit: app.quit = true; return;
    case Kind::effort: cycle_or_set_effort(app, args); return;
    case Kind::fast: set_tier(app, args); return;
    case Kind::model:
      if (args.empty()) {
        open_model_picker(app);
      } else {
        set_model_aloud(app, std::string(args));
      }
      return;
    case Kind::provider:
      if (args.empty()) {
        open_provider_picker(app);
      } else {
        set_provider_aloud(app, std::string(args));
      }
      return;
    case Kind::copy: copy_last_reply(app); return;
    case Kind::export_file: export_to(app, args); return;
    case Kind::mcp: mcp(app, args); return;
    case Kind::plan:
      // The mode switches before any prompt is sent, so a prompt given with /plan runs in plan
      // mode.
      app.conversation->set_session_mode(conversation::SessionMode::plan);
      if (!args.empty()) {
        app.transcript.push(Cell::user(std::string(args)));
        send_text(app, std::string(args));
      }
      return;
    case Kind::view_plan:
      // Revealing needs at least one plan cell in the transcript. Otherwise a flash points to
      // /plan.
      if (std::any_of(app.transcript.cells.begin(), app.transcript.cells.end(),
                      [](const Cell& c) { return c.get_if<Cell::Plan>() != nullptr; })) {
        app.reveal_plan = true;
      } else {
        app.set_flash("no plan yet — /plan asks the agent for one");
      }
      return;
    case Kind::loop: loop(app, args); return;
    case Kind::subagents: subagents(app, args); return;
  }
}

// Commands that read their arguments trimmed on both ends.
bool trims(Kind kind) { return kind != Kind::fast; }

}  // namespace

std::string help_text(const slash_commands::SlashCommands& table) {
  std::string text =
      "keys:\n  ctrl-o — open or close the full transcript\n  drag to select and copy; click a tool call to expand "
      "it\n\ncommands:";
  for (const auto& row : table.rows()) {
    text += fmt::format("\n  /{} — {}", row.name, row.description);
    // Only prompt rows that come from a plugin are tagged skill or command, with the plugin's
    // name.
    if (const auto* prompt = std::get_if<slash_commands::PromptAction>(&row.action); prompt && row.plugin) {
      text += fmt::format(" [{} · {}]", prompt->skill ? "skill" : "command", *row.plugin);
    }
  }
  return text;
}

void run_command(App& app, std::string_view line, std::string_view name, std::string_view args) {
  const auto* row = app.slash_commands.find(name);
  if (!row) {
    app.transcript.push(Cell::error(fmt::format("unknown command /{} — /help lists them", name)));
    return;
  }
  if (const auto* prompt = std::get_if<slash_commands::PromptAction>(&row->action)) {
    run_prompt_row(app, line, *prompt, args);
    return;
  }
  // Any row that is not a prompt holds a built-in Kind.
  const auto kind = std::get<Kind>(row->action);
  run_built_in(app, kind, trims(kind) ? support::utf8::trim_white_space(args) : args);
}

void send_text(App& app, std::string text) {
  // The scroll resets so the reply is followed, and the App is marked busy before the prompt is
  // queued. report_failure then waits for the answer under the name vesk-prompt.
  app.scroll.reset();
  app.mark_busy();
  // A turn that ran and failed is reported by the conversation on its own
  // stream; saying it here as well would show it twice.
  report_failure(app, app.conversation->prompt(std::move(text)), "vesk-prompt",
                 [](const conversation::ConversationError& error) -> std::optional<std::string> {
                   if (error.kind() == conversation::ConversationError::Kind::Failed) return std::nullopt;
                   return error.message();
                 });
}

}  // namespace vesk::tui
