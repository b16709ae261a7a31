/*
 * Carries out the `vesk plugin` actions. run takes the trust-store lock for every action but list
 * and show, then discovers the installed plugins. It reads the trust store (the locked path fails
 * on a damaged store, the listings read it for reading only) and, under the lock, clears abandoned
 * state. It then hands the action to list, show, trust, untrust, remove or the install helpers.
 * All messages go through say to io.out, with plugin-supplied text passed through printable.
 * confirm_executables shows what a plugin would run and settles, from --yes, the terminal check
 * and a typed answer, whether it may.
 */
#include "cli/plugin_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/program_notes.hpp"
#include "plugin/install.hpp"
#include "plugin/program_files.hpp"
#include "plugin/staging.hpp"
#include "support/overloaded.hpp"
#include "support/printable.hpp"
#include "support/utf8.hpp"

namespace vesk::cli::plugin_command {

namespace {

using plugin::HookEvent;
using plugin::ResolvedPlugin;
using plugin::Trust;
using support::printable;

// Checked at compile time by fmt::format_string; always writes to io.out, never to stdout
// directly, so tests can capture it.
template <class... Args>
void say(const PluginIo& io, fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(io.out, format, std::forward<Args>(args)...);
}

// Each program line with what is known of it before it runs: where it runs
// and which of the person's variables it is handed.
void say_executables(const ResolvedPlugin& p, const std::vector<std::string>& lines, const PluginIo& io) {
  // Notes are keyed by the exact program line; a line with no entry is printed alone, with no note
  // beneath it.
  const auto notes = program_notes::by_executable_line(p, io.placement);
  for (const auto& line : lines) {
    say(io, "  {}\n", printable(line));
    if (auto it = notes.find(line); it != notes.end()) {
      for (const auto& note : it->second) say(io, "    {}\n", note);
    }
  }
}

// The lookup is whatever set.find matches; the golden test shows `FMT` does not find `fmt`.
Result<const ResolvedPlugin*> named(const plugin::PluginSet& set, const std::string& name) {
  const ResolvedPlugin* found = set.find(name);
  if (!found) return std::unexpected(Error(fmt::format("no plugin named `{}` is installed", name)));
  return found;
}

// list prints this count only when it is above zero.
std::size_t unsupported_hooks(const ResolvedPlugin& p) {
  return static_cast<std::size_t>(
      std::count_if(p.hooks.begin(), p.hooks.end(), [](const auto& h) { return !h.event.supported(); }));
}

void list(const plugin::PluginSet& set, const plugin::TrustStore& store, const plugins::PluginPlaces& places,
          const PluginIo& io) {
  // The home directory appears once and the workspace twice among the four places searched.
  if (set.plugins.empty()) {
    say(io, "no plugins installed\n\nvesk reads plugins from:\n  {}/plugins\n  ~/.claude/plugins\n  {}/.vesk/plugins\n"
            "  {}/.claude/plugins\n",
        places.home.str(), places.workspace.str(), places.workspace.str());
    return;
  }
  for (const auto& p : set.plugins) {
    const Trust trust = store.evaluate(p);
    say(io, "{} ({}) [{}, {}]\n", printable(p.name), p.version ? printable(*p.version) : "no version", plugin::scope_text(p.scope),
        plugin::trust_text(trust));
    if (p.description) say(io, "  {}\n", printable(*p.description));
    say(io, "  {} skills, {} commands, {} hooks, {} mcp servers\n", p.skills.size(), p.commands.size(), p.hooks.size(),
        p.mcp_servers.size());
    for (const auto& key : p.unimplemented) say(io, "  ! `{}` is not implemented by vesk and does nothing\n", printable(key));
    if (const std::size_t n = unsupported_hooks(p); n > 0) say(io, "  ! {} hook(s) bound to events vesk does not run\n", n);
    // Both branches apply only to plugins whose trust does not keep programs; the damaged-store
    // line wins, since `vesk plugin trust` cannot help while the store is unreadable.
    if (store.unreadable && !plugin::keeps_programs(trust)) {
      say(io, "  ! its programs will not run while the trust store is damaged\n");
    } else if (!plugin::keeps_programs(trust)) {
      say(io, "  ! its programs will not run — `vesk plugin trust {}` to allow them\n", printable(p.name));
    }
  }
}

void show(const ResolvedPlugin& p, const plugin::TrustStore& store, const PluginIo& io) {
  say(io, "{} [{}]\nroot: {}\ntrust: {}\n", printable(p.name), plugin::scope_text(p.scope), printable(p.root.str()),
      plugin::trust_text(store.evaluate(p)));
  if (p.version) say(io, "version: {}\n", printable(*p.version));
  if (p.description) say(io, "description: {}\n", printable(*p.description));
  if (!p.skills.empty()) {
    say(io, "\nskills:\n");
    for (const auto& s : p.skills) say(io, "  {}:{} — {}\n", printable(s.plugin), printable(s.name), printable(s.description));
  }
  if (!p.commands.empty()) {
    say(io, "\ncommands:\n");
    for (const auto& c : p.commands) say(io, "  {}:{} — {}\n", printable(c.plugin), printable(c.name), printable(c.description));
  }
  if (!p.mcp_servers.empty()) {
    say(io, "\nmcp servers:\n");
    for (const auto& s : p.mcp_servers) {
      say(io, "  {}: {}\n", printable(s.name), printable(s.transport.describe()));
      for (const auto& note : program_notes::of_server(s, io.placement)) say(io, "    {}\n", note);
    }
  }
  if (!p.hooks.empty()) {
    say(io, "\nhooks:\n");
    for (const auto& h : p.hooks) {
      // Only an empty matcher shows as `*`; a matcher of spaces is not empty and is printed as it
      // is, e.g. `[  ]`.
      say(io, "  {} [{}] {}{}\n", printable(h.event.text()), h.matcher.empty() ? "*" : printable(h.matcher),
          printable(h.command), h.event.supported() ? "" : "  (vesk does not run this event)");
      for (const auto& note : program_notes::of_hook(h, io.placement)) say(io, "    {}\n", note);
    }
  }
  // Each pin is checked against the changed list by a linear search, marking only the files that
  // differ from what was trusted.
  if (const auto pins = plugin::program_pins(p); !pins.empty()) {
    const auto changed = store.changed_files(p);
    say(io, "\nprogram files:\n");
    for (const auto& [path, state] : pins) {
      const bool differs = std::find(changed.begin(), changed.end(), path) != changed.end();
      say(io, "  {}{}\n", printable(path), differs ? "  (changed since you trusted it)" : "");
    }
  }
  for (const auto& key : p.unimplemented) say(io, "\n! `{}` is not implemented by vesk and does nothing\n", printable(key));
}

Result<void> trust(const ResolvedPlugin& p, const std::string& name, plugin::TrustStore& store,
                   const paths::AbsPath& home, const PluginIo& io) {
  const auto lines = plugin::executables(p);
  // With nothing to run, nothing is approved and the store is not written, so no trust file
  // appears.
  if (lines.empty()) {
    say(io, "`{}` runs no programs; there is nothing to trust\n", name);
    return {};
  }
  say(io, "trusting `{}` allows it to run:\n", name);
  say_executables(p, lines, io);
  if (const auto pins = plugin::program_pins(p); !pins.empty()) {
    say(io, "with these program files as they are now:\n");
    for (const auto& [path, state] : pins) say(io, "  {}\n", printable(path));
  }
  // Approval happens in memory first; if saving fails the error is returned and the success lines
  // are never printed.
  store.approve(p);
  if (auto saved = lift(plugin::lifecycle::save_trust_store(home, store)); !saved) return saved;
  say(io, "\n`{}` is trusted. Adding to what it runs revokes this.\n", name);
  // Mentioned only when program files are pinned, matching the listing printed above.
  if (!plugin::program_pins(p).empty()) say(io, "So does a change to one of its program files.\n");
  return {};
}

Result<void> untrust(const ResolvedPlugin& p, const std::string& name, plugin::TrustStore& store,
                     const paths::AbsPath& home, const PluginIo& io) {
  // revoke reports whether anything was trusted; when it was not, the store is left unwritten.
  if (!store.revoke(p)) {
    say(io, "`{}` was not trusted; nothing changed\n", name);
    return {};
  }
  if (auto saved = lift(plugin::lifecycle::save_trust_store(home, store)); !saved) return saved;
  say(io, "`{}` is no longer trusted; its programs will not run\n", name);
  return {};
}

Result<void> remove(const ResolvedPlugin& p, const std::string& name, plugin::TrustStore& store,
                    const paths::AbsPath& home, const PluginIo& io) {
  // lifecycle::remove both deletes the plugin and drops its trust decisions; only on success is
  // the message printed.
  if (auto removed = lift(plugin::lifecycle::remove(p, name, home, store)); !removed) return removed;
  say(io, "removed `{}` and forgot what was decided about it\n", name);
  return {};
}

}  // namespace

// Four outcomes in order: no programs gives true, --yes gives true, no terminal gives false,
// otherwise the typed answer decides.
Result<bool> confirm_executables(const ResolvedPlugin& p, bool yes, const PluginIo& io) {
  const auto lines = plugin::executables(p);
  if (lines.empty()) {
    say(io, "`{}` runs no programs.\n", printable(p.name));
    return true;
  }
  say(io, "`{}` would run:\n", printable(p.name));
  say_executables(p, lines, io);
  if (yes) {
    say(io, "(--yes)\n");
    return true;
  }
  // A no leaves nothing installed, so there would be nothing to trust later:
  // --yes is the one way on without a terminal.
  if (!io.in_is_terminal) {
    say(io, "not a terminal, so there is nobody to ask — pass --yes to allow them\n");
    return false;
  }
  say(io, "allow these? [y/N] ");
  // The prompt has no newline, so it is flushed before the blocking read; errno from the failed
  // flush becomes the error.
  if (std::fflush(io.out) != 0) return std::unexpected(Error::from_io({errno, std::generic_category()}).context("writing the prompt"));
  std::string answer;
  // Reads only up to the first newline or end of input; for "yes\n" the answer is "yes" and any
  // later input stays unread.
  for (int c; (c = std::fgetc(io.in)) != EOF && c != '\n';) answer.push_back(static_cast<char>(c));
  if (std::ferror(io.in)) return std::unexpected(Error::from_io({errno, std::generic_category()}).context("reading the answer"));
  // Invalid UTF-8 is an error, not a refusal, so the caller sees it as a failure.
  if (!support::utf8::is_valid(answer)) return std::unexpected(Error("reading the answer", {"stream did not contain valid UTF-8"}));
  const std::string_view trimmed = support::utf8::trim_white_space(answer);
  // Matching is exact after trimming: "y", "Y" and "yes" allow; "YES", "Yes", "n" and an empty
  // line refuse.
  return trimmed == "y" || trimmed == "Y" || trimmed == "yes";
}

Result<void> run(const PluginAction& action, const plugins::PluginPlaces& places, const PluginIo& io) {
  // Every action but list and show reads the trust store, changes it (and
  // the installed plugins) and writes it back: held from before the read to
  // after the write, so two commands at once both keep their change.
  support::UniqueFd held;
  // held stays in scope until run returns, so the lock covers the dispatched action, including its
  // write of the store.
  if (!std::holds_alternative<PluginList>(action) && !std::holds_alternative<PluginShow>(action)) {
    auto locked = lift(plugin::lifecycle::lock_trust_store(places.home));
    if (!locked) return std::unexpected(std::move(locked.error()));
    held = std::move(*locked);
  }
  // Discovery warnings go to stderr rather than io.out, keeping them out of the command's own
  // output.
  auto set = lift(plugin::lifecycle::discover(places, stderr));
  if (!set) return std::unexpected(std::move(set.error()));
  // Only the listings go on past a store that cannot be read; what changes
  // trust would write over whatever the person could still recover from it.
  auto store = held ? lift(plugin::lifecycle::trust_store(places.home))
                    : Result<plugin::TrustStore>(plugins::trust_store_for_reading(places.home, stderr));
  if (!store) return std::unexpected(std::move(store.error()));
  const paths::AbsPath& home = places.home;
  if (held) {
    // Only run under the lock, since clearing changes what is on disk.
    if (auto cleared = lift(plugin::lifecycle::clear_abandoned(home, *store)); !cleared) return cleared;
  }
  // Each alternative of PluginAction has its own handler here; list and show cannot fail once
  // reached.
  return std::visit(
      support::Overloaded{
          [&](const PluginList&) -> Result<void> {
            list(*set, *store, places, io);
            return {};
          },
          [&](const PluginShow& a) -> Result<void> {
            auto p = named(*set, a.name);
            if (!p) return std::unexpected(std::move(p.error()));
            show(**p, *store, io);
            return {};
          },
          [&](const PluginTrust& a) -> Result<void> {
            auto p = named(*set, a.name);
            if (!p) return std::unexpected(std::move(p.error()));
            return trust(**p, a.name, *store, home, io);
          },
          [&](const PluginUntrust& a) -> Result<void> {
            auto p = named(*set, a.name);
            if (!p) return std::unexpected(std::move(p.error()));
            return untrust(**p, a.name, *store, home, io);
          },
          [&](const PluginAdd& a) -> Result<void> { return add_plugin(a, home, *store, io); },
          [&](const PluginUpdate& a) -> Result<void> { return update_plugins(a.name, *set, home, *store, io); },
          [&](const PluginRemove& a) -> Result<void> {
            auto p = named(*set, a.name);
            if (!p) return std::unexpected(std::move(p.error()));
            return remove(**p, a.name, *store, home, io);
          },
      },
      action);
}

}  // namespace vesk::cli::plugin_command

namespace vesk::cli::commands {

Result<void> plugin(const Invocation& invocation, const PluginAction& action) {
  const auto& layout = invocation.config.layout;
  // Terminal-ness is decided from file descriptor 0; without a composed invocation the placement
  // is null and placement notes are not asked for.
  plugin_command::PluginIo io{stdout, stdin, ::isatty(STDIN_FILENO) == 1,
                              invocation.composed ? invocation.composed->placement.get() : nullptr};
  auto done = plugin_command::run(action, plugins::PluginPlaces::of(layout.home, layout.workspace), io);
  // Flushed whatever the result, so printed text is out before the caller reports any failure.
  std::fflush(stdout);
  return done;
}

}  // namespace vesk::cli::commands
