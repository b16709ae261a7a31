/*
 * Implements the `vesk mcp` subcommands and the interface's MCP handles over the same files. `run`
 * dispatches on the action. `add` turns the arguments into a transport with `transport_of`, writes
 * it through `mcp::add_server`, then reports where relative command paths lead, whether the
 * project's servers are trusted, and may offer a sign-in. `list` and `get` work from one plugin
 * discovery and one trust-store read per call. `remove`, enable and disable edit the config files
 * directly, and `credential` finds a server through discovery, so sign-in, logout and `get` see
 * the same servers a session would. `Manage` and `SignIn` wrap the same edits for the interface,
 * returning failures as one-line text instead of printing, while everything the commands print
 * goes through `say` to `io.out`.
 */
#include "cli/mcp_command.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/plugin_command.hpp"
#include "cli/program_notes.hpp"
#include "cli/terminal_login_ui.hpp"
#include "mcp/config_file.hpp"
#include "mcp/server_status.hpp"
#include "mcp/tools.hpp"
#include "support/overloaded.hpp"
#include "support/printable.hpp"
#include "support/utf8.hpp"

namespace vesk::cli::mcp_command {

namespace {

using plugin::McpTransport;
using support::printable;

// Every message of the commands passes through here to `io.out`, which is how the tests capture
// the output in a memory stream instead of the real stdout.
template <class... Args>
void say(const McpIo& io, fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(io.out, format, std::forward<Args>(args)...);
}

// Any scope other than project maps to the user file, so the choice is between `<home>` and
// `<workspace>` as the header describes.
mcp::ConfigFile config_file(McpScope scope, const plugins::PluginPlaces& places) {
  return mcp::ConfigFile::of(scope == McpScope::project ? mcp::ConfigScope::project : mcp::ConfigScope::user,
                             places.home.str(), places.workspace.str());
}

// The plugin error's optional source becomes the sole cause; an error without a source yields an
// error with an empty cause list.
Error document_error(const plugin::PluginError& error) {
  std::vector<std::string> causes;
  if (error.source) causes.push_back(*error.source);
  return Error(error.head(), std::move(causes));
}

// The switch covers every enumerator; the trailing return is reached only for a value outside the
// enum and then reads as stdio.
std::string_view transport_word(McpTransportArg transport) {
  switch (transport) {
    case McpTransportArg::stdio: return "stdio";
    case McpTransportArg::http: return "http";
    case McpTransportArg::sse: return "sse";
  }
  return "stdio";
}

// Any kind that is neither Http nor Sse is reported as stdio.
std::string_view transport_word(const McpTransport& transport) {
  if (std::holds_alternative<McpTransport::Http>(transport.kind)) return "http";
  if (std::holds_alternative<McpTransport::Sse>(transport.kind)) return "sse";
  return "stdio";
}

// Only the two remote kinds carry a URL, so a nullopt here is how callers tell a program on this
// machine from a remote server.
std::optional<std::string> remote_url(const McpTransport& transport) {
  if (const auto* h = std::get_if<McpTransport::Http>(&transport.kind)) return h->url;
  if (const auto* s = std::get_if<McpTransport::Sse>(&transport.kind)) return s->url;
  return std::nullopt;
}

// A plugin whose trust does not keep programs has its servers left unstarted, which `list` and
// `get` report as not reached.
bool unreachable(plugin::Trust trust) { return !plugin::keeps_programs(trust); }

// Both pointers point into the PluginSet given to `find_server` and are valid only while that set
// lives.
struct Found {
  const plugin::ResolvedPlugin* plugin;
  const plugin::ResolvedMcpServer* server;
};

// The first server of that exact name, plugins in discovery order.
std::optional<Found> find_server(const plugin::PluginSet& set, std::string_view name) {
  for (const auto& p : set.plugins) {
    for (const auto& s : p.mcp_servers) {
      // The comparison is exact and case-sensitive; a later plugin with a server of the same name
      // is never returned.
      if (s.name == name) return Found{&p, &s};
    }
  }
  return std::nullopt;
}

Error not_configured(std::string_view name) {
  return Error(fmt::format("no MCP server named `{}` is configured", name));
}

// Used when neither of vesk's own files holds the name, which includes a server that only a plugin
// contributes.
Error not_added(std::string_view name) {
  return Error(fmt::format("no server named `{}` was configured by `vesk mcp add`\n\nif a plugin contributes it, "
                           "remove the plugin: `vesk plugin remove <name>`",
                           name));
}

// Every flag is checked against the chosen transport before anything is built, so a mixed command
// line is refused with a hint instead of part of it being dropped; for example `--transport http
// s` with no URL fails, naming both `http` and `s` in the suggested command.
Result<McpTransport> transport_of(const McpAddArgs& args) {
  if (args.transport != McpTransportArg::stdio) {
    if (!args.url) {
      return std::unexpected(Error(fmt::format("a remote server needs a URL: `vesk mcp add --transport {} {} <url>`",
                                               transport_word(args.transport), args.name)));
    }
    if (!args.command.empty()) return std::unexpected(Error("a remote server runs no command here; drop everything after `--`"));
    if (!args.env.empty()) {
      return std::unexpected(Error("environment is handed to a program vesk starts; a remote server takes "
                                   "`--header 'Name: value'`"));
    }
    // Headers split at the first ':' through `pairs`, e.g. "X-Region: ${REGION}" becomes name
    // X-Region with value ${REGION}.
    auto headers = pairs(args.headers, ":", "--header 'Name: value'");
    if (!headers) return std::unexpected(std::move(headers.error()));
    if (args.transport == McpTransportArg::http) return McpTransport{McpTransport::Http{*args.url, std::move(*headers)}};
    return McpTransport{McpTransport::Sse{*args.url, std::move(*headers)}};
  }
  // This check guarantees that `front()` below has an element to read.
  if (args.command.empty()) {
    return std::unexpected(
        Error(fmt::format("a stdio server needs a command: `vesk mcp add {} -- <program> [args...]`", args.name)));
  }
  if (args.url) {
    return std::unexpected(Error(fmt::format("a stdio server takes no URL — did you mean `--transport http`, or is `{}` "
                                             "meant to be part of the command after `--`?",
                                             *args.url)));
  }
  if (!args.headers.empty()) {
    return std::unexpected(Error("headers are sent to a remote server; a stdio server takes `-e KEY=VALUE`"));
  }
  auto env = pairs(args.env, "=", "-e KEY=VALUE");
  if (!env) return std::unexpected(std::move(env.error()));
  // The first word is the program and the rest are its arguments, e.g. {"prog", "--root", "/tmp"}
  // runs prog with the two arguments "--root" and "/tmp".
  std::vector<std::string> rest(args.command.begin() + 1, args.command.end());
  return McpTransport{McpTransport::Stdio{args.command.front(), std::move(rest), std::move(*env)}};
}

// Fails before any UI is created if the name is unknown or is a local program. `io.login_ui`, when
// set, supplies the UI, which lets a test substitute a silent one.
Result<void> login(const std::string& name, const plugins::PluginPlaces& places, const McpIo& io) {
  auto auth = credential(name, places);
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto ui = io.login_ui ? io.login_ui() : std::make_shared<TerminalLoginUi>();
  std::fflush(io.out);  // the sign-in's own lines come after what was said so far
  auto done = (*auth)->login(*ui);
  if (!done) return std::unexpected(to_error(done.error()));
  say(io, "signed in to `{}`\n", name);
  return {};
}

// Offers the sign-in after a remote server was added.
Result<void> offer_login(const std::string& name, const plugins::PluginPlaces& places, const McpIo& io) {
  // With no terminal nobody can answer the prompt, so only the command to run later is printed and
  // the add still succeeds.
  if (!io.in_is_terminal) {
    say(io, "\nif it needs authorization: vesk mcp login {}\n", name);
    return {};
  }
  say(io, "\nsign in to `{}` now? [Y/n] ", name);
  // The prompt has no newline, so it is flushed before reading; a failed flush is reported with
  // errno as context.
  if (std::fflush(io.out) != 0) {
    return std::unexpected(Error::from_io({errno, std::generic_category()}).context("writing the prompt"));
  }
  std::string answer;
  // Reads one line byte by byte up to the newline or EOF; an immediate EOF leaves the answer
  // empty, which counts as yes.
  for (int c; (c = std::fgetc(io.in)) != EOF && c != '\n';) answer.push_back(static_cast<char>(c));
  if (std::ferror(io.in)) {
    return std::unexpected(Error::from_io({errno, std::generic_category()}).context("reading the answer"));
  }
  const std::string_view trimmed = support::utf8::trim_white_space(answer);
  // After trimming, only empty, "y", "Y" and "yes" sign in; "Yes" and "YES" skip, as the tests
  // check.
  if (!(trimmed.empty() || trimmed == "y" || trimmed == "Y" || trimmed == "yes")) {
    say(io, "skipped — `vesk mcp login {}` when you want to\n", name);
    return {};
  }
  // A failed sign-in is reported and swallowed: the server was already written, so `add` still
  // returns success.
  if (auto signed_in = login(name, places, io); !signed_in) {
    say(io, "could not sign in: {}\n", signed_in.error().one_line());
    say(io, "the server is configured; retry with `vesk mcp login {}`\n", name);
  }
  return {};
}

// The project's servers run once trusted together; a new command line for
// one of them is a change to what was trusted.
void say_project_trust(const plugins::PluginPlaces& places, bool replacing, const McpIo& io) {
  // Starting from NotTrusted means that a failed discovery, or no workspace plugin found, still
  // prints the warning below.
  auto trust = plugin::Trust::NotTrusted;
  if (auto set = plugin::lifecycle::discover(places, nullptr)) {
    for (const auto& p : set->plugins) {
      // Only the native project-scope plugin named `workspace` is evaluated; the tests show
      // project-scope servers added here listed under that plugin.
      if (p.scope != plugin::PluginScope::Project || !p.native || p.name != "workspace") continue;
      // The trust store is read with no notices, so only the message below is printed.
      trust = plugins::trust_store_for_reading(places.home, nullptr).evaluate(p);
    }
  }
  if (plugin::keeps_programs(trust)) return;
  // A Changed state gets its own wording, naming what this add did: a replaced command or a new
  // server.
  if (trust == plugin::Trust::Changed) {
    say(io,
        "\n{} since you trusted the project's servers, so vesk will not run them until they are trusted again:\n"
        "  vesk plugin trust workspace\n",
        replacing ? "its command changed" : "a server was added");
    return;
  }
  say(io, "\nthis is in the project, so vesk will not run it until it is trusted:\n  vesk plugin trust workspace\n");
}

// A relative path in the command is found from the directory the server runs
// in (its file's), which is seldom the one the person typed it in.
// A word is looked for where it runs and where the person is: a file here
// that is not there is the mistake this tells of.
void tell_where_it_runs(const McpTransport::Stdio& stdio, const std::filesystem::path& file, const McpIo& io) {
  // The directory of the config file, e.g. `<workspace>/.vesk` for a project-scope server, is
  // where relative words resolve.
  const std::filesystem::path dir = file.parent_path();
  std::vector<std::filesystem::path> dirs = {dir};
  std::error_code no_cwd;
  // If the current directory cannot be read, only the file's directory is given to
  // `relative_paths`.
  if (auto cwd = std::filesystem::current_path(no_cwd); !no_cwd) dirs.push_back(std::move(cwd));
  // `relative_paths` decides which words count as paths; per the tests, package names such as
  // `@modelcontextprotocol/server-github` do not.
  const auto words = mcp::relative_paths(stdio, dirs);
  if (words.empty()) return;
  say(io, "\nthe command runs in {}, so:\n", printable(dir.string()));
  for (const auto& word : words) {
    // For example "./data/x.db" with dir `<workspace>/.vesk` becomes
    // `<workspace>/.vesk/data/x.db`.
    std::filesystem::path found = (dir / word).lexically_normal();
    if (found.filename().empty()) found = found.parent_path();  // "." and "./" name the directory itself
    std::error_code error;
    // An error from `exists` is ignored and `there` stays false, so the path is then shown as not
    // there.
    const bool there = std::filesystem::exists(found, error);
    say(io, "  `{}` is {}{}\n", printable(word), printable(found.string()), there ? "" : " (not there now)");
  }
}

// The order is: validate, write the file, report, warn, then offer a sign-in. Nothing is written
// when validation fails, and the offer comes last, so its failure cannot undo the edit.
Result<void> add(const McpAddArgs& args, const plugins::PluginPlaces& places, const McpIo& io) {
  auto transport = transport_of(args);
  if (!transport) return std::unexpected(std::move(transport.error()));
  // Computed only to name the file in the messages.
  const auto path = file(args.scope, places);
  // The edit holds the document's lock only while it runs: the sign-in below
  // can take minutes.
  auto added = mcp::add_server(config_file(args.scope, places), args.name, *transport, args.force);
  if (!added) return std::unexpected(document_error(added.error()));
  // Without `--force` an existing entry of that name is an error.
  if (*added == mcp::AddOutcome::already_there) {
    return std::unexpected(Error(
        fmt::format("`{}` is already configured in {} — pass --force to replace it", args.name, path.string())));
  }
  // `replacing` selects both the verb printed here and the trust wording in `say_project_trust`.
  const bool replacing = *added == mcp::AddOutcome::replaced;
  say(io, "{} `{}` in {}\n", replacing ? "replaced" : "added", args.name, path.string());
  say(io, "  {}\n", printable(transport->describe()));
  // Only a stdio server has a command whose relative paths are worth explaining.
  if (const auto* stdio = std::get_if<McpTransport::Stdio>(&transport->kind)) tell_where_it_runs(*stdio, path, io);
  if (args.scope == McpScope::project) say_project_trust(places, replacing, io);
  // A stdio server never signs in, and `--no-login` suppresses the offer for a remote one.
  if (args.transport == McpTransportArg::stdio || args.no_login) return {};
  return offer_login(args.name, places, io);
}

// A `.mcp.json` at the project's root is another layout's; vesk does not read
// it, and a person who put servers there would otherwise wonder where they went.
void tell_of_root_file(const plugins::PluginPlaces& places, const McpIo& io) {
  // This is the workspace's own root file, not the `.vesk` one that `file(project)` names.
  const std::filesystem::path root_file = std::filesystem::path(places.workspace.str()) / ".mcp.json";
  std::error_code error;
  // An error from `is_regular_file` is treated as no file, and nothing is printed.
  if (!std::filesystem::is_regular_file(root_file, error)) return;
  say(io,
      "\n{} is not read: vesk reads a project's servers from {}\n  (`vesk mcp add --scope project <name> -- "
      "<program> [args...]` writes there)\n",
      printable(root_file.string()), printable(file(McpScope::project, places).string()));
}

// Groups servers under their plugin in discovery order, skipping plugins with none. Each plugin
// line shows its scope and trust, and each server line shows its description plus any placement
// notes.
Result<void> list(const plugin::PluginSet& set, const plugin::TrustStore& store, const plugins::PluginPlaces& places,
                  const McpIo& io) {
  bool any = false;
  for (const auto& p : set.plugins) {
    if (p.mcp_servers.empty()) continue;
    any = true;
    const auto trust = store.evaluate(p);
    say(io, "{} [{}, {}]\n", p.name, plugin::scope_text(p.scope), plugin::trust_text(trust));
    for (const auto& s : p.mcp_servers) {
      say(io, "  {}: {}{}\n", printable(s.name), printable(s.transport.describe()), s.disabled ? " (disabled)" : "");
      // `io.placement` is null when the caller does not know where programs run.
      for (const auto& note : program_notes::of_server(s, io.placement)) say(io, "    {}\n", note);
    }
    // A damaged store is named separately, so the `vesk plugin trust` hint is given only when the
    // store could be read.
    if (store.unreadable && unreachable(trust)) {
      say(io, "  ! not reached while the trust store is damaged\n");
    } else if (unreachable(trust)) {
      say(io, "  ! not reached until trusted — `vesk plugin trust {}`\n", p.name);
    }
  }
  // Even with no servers at all, the note about a root `.mcp.json` below is still printed.
  if (!any) {
    say(io, "no MCP servers configured\n\nadd one with:\n  vesk mcp add --transport http <name> <url>\n"
            "  vesk mcp add <name> -- <program> [args...]\n");
  }
  tell_of_root_file(places, io);
  return {};
}

// Reports the first match `find_server` gives; the sign-in line appears only for a remote server.
Result<void> get(const std::string& name, const plugin::PluginSet& set, const plugin::TrustStore& store,
                 const plugins::PluginPlaces& places, const McpIo& io) {
  auto found = find_server(set, name);
  if (!found) return std::unexpected(not_configured(name));
  const auto& [p, s] = *found;
  say(io, "{}\n", printable(s->name));
  say(io, "transport: {}\n", transport_word(s->transport));
  say(io, "reached by: {}\n", printable(s->transport.describe()));
  say(io, "configured in: {} [{}]\n", p->name, plugin::scope_text(p->scope));
  if (s->disabled) {
    say(io, "enabled: no — `vesk mcp enable {}`\n", printable(name));
  } else {
    say(io, "enabled: yes\n");
  }
  if (remote_url(s->transport)) {
    auto auth = credential(name, places);
    // When the credentials cannot be resolved, the `false` operand becomes a successful "no". Only
    // an error from `has_credential` itself yields the "unknown" line.
    auto signed_in = auth ? (*auth)->has_credential() : false;
    if (!signed_in) {
      say(io, "signed in: unknown — {}\n", printable(signed_in.error().message()));
    } else if (*signed_in) {
      say(io, "signed in: yes\n");
    } else {
      say(io, "signed in: no — `vesk mcp login {}`\n", printable(name));
    }
  }
  // Trust is evaluated on the plugin that holds the server, as in `list`.
  const auto trust = store.evaluate(*p);
  say(io, "root: {}\n", printable(p->root.str()));
  say(io, "trust: {}\n", plugin::trust_text(trust));
  if (store.unreadable && unreachable(trust)) {
    say(io, "\nvesk will not reach it while the trust store is damaged\n");
  } else if (unreachable(trust)) {
    say(io, "\nvesk will not reach it until it is trusted:\n  vesk plugin trust {}\n", p->name);
  }
  return {};
}

Result<void> logout(const std::string& name, const plugins::PluginPlaces& places, const McpIo& io) {
  auto auth = credential(name, places);
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto removed = (*auth)->logout();
  if (!removed) return std::unexpected(to_error(removed.error()));
  // Both outcomes succeed; the boolean only says whether a token had been stored.
  if (*removed) {
    say(io, "discarded the token for `{}`\n", name);
  } else {
    say(io, "`{}` had no stored token\n", name);
  }
  return {};
}

std::array<mcp::ConfigFile, 2> both_files(const plugins::PluginPlaces& places) {
  return mcp::config_files(places.home.str(), places.workspace.str());
}

// Removed from the named scope's file, else from both.
Result<void> remove(const std::string& name, std::optional<McpScope> scope, const plugins::PluginPlaces& places,
                    const McpIo& io) {
  // With a scope the span covers just that file; without one, both files are searched.
  const auto both = both_files(places);
  const mcp::ConfigFile named[] = {scope ? config_file(*scope, places) : both[0]};
  const std::span<const mcp::ConfigFile> files = scope ? std::span<const mcp::ConfigFile>(named) : both;
  // The callback prints one line for each file the library reports removing the name from.
  auto removed = mcp::remove_server_from(files, name, [&](const mcp::ConfigFile& from) {
    say(io, "removed `{}` from {}\n", name, from.path.string());
  });
  if (!removed) return std::unexpected(document_error(removed.error()));
  // False means no file searched held the name, so the error points at `vesk plugin remove` for
  // plugin-contributed servers.
  if (!*removed) return std::unexpected(not_added(name));
  return {};
}

Result<void> set_disabled(const std::string& name, bool disabled, const plugins::PluginPlaces& places,
                          const McpIo& io) {
  // The returned file is the one whose entry changed, which is the file named in the message.
  auto changed = mcp::set_disabled_in_first(both_files(places), name, disabled);
  if (!changed) return std::unexpected(document_error(changed.error()));
  if (!*changed) return std::unexpected(not_added(name));
  say(io, "{} `{}` in {}\n", disabled ? "disabled" : "enabled", name, (*changed)->path.string());
  return {};
}

}  // namespace

std::filesystem::path file(McpScope scope, const plugins::PluginPlaces& places) { return config_file(scope, places).path; }

// Splits each item at the first separator only and trims both halves. An empty value is allowed
// but an empty name is refused, e.g. "K = v" gives {K, v}, "URL=a=b" gives {URL, a=b} and "K2="
// gives {K2, ""}.
Result<plugin::NamedValues> pairs(const std::vector<std::string>& items, std::string_view separator,
                                  std::string_view form) {
  plugin::NamedValues out;
  for (const auto& item : items) {
    const auto at = item.find(separator);
    // An item with no separator fails the whole call, naming the expected form.
    if (at == std::string::npos) return std::unexpected(Error(fmt::format("`{}` is not of the form `{}`", item, form)));
    const std::string_view text = item;
    const auto name = support::utf8::trim_white_space(text.substr(0, at));
    if (name.empty()) {
      return std::unexpected(Error(fmt::format("`{}` has no name before the `{}`", item, separator)));
    }
    // `at + separator.size()` skips the separator itself, so ": value" loses both the colon and
    // the leading space.
    out.emplace_back(std::string(name), std::string(support::utf8::trim_white_space(text.substr(at + separator.size()))));
  }
  return out;
}

// Discovers afresh on each call, so a server added moments before is found. An unknown name or a
// stdio server is an error before any auth object is made.
Result<std::shared_ptr<mcp::auth::ServerAuth>> credential(const std::string& name,
                                                          const plugins::PluginPlaces& places, std::FILE* notices) {
  auto set = lift(plugin::lifecycle::discover(places, notices));
  if (!set) return std::unexpected(std::move(set.error()));
  auto found = find_server(*set, name);
  if (!found) return std::unexpected(not_configured(name));
  auto url = remote_url(found->server->transport);
  if (!url) {
    return std::unexpected(Error(fmt::format(
        "`{}` is a program on this machine, not a remote server — there is nothing to sign in to", name)));
  }
  // Credentials live under the home's auth directory, keyed by the server's name and URL.
  auto auth = mcp::auth::ServerAuth::create(mcp::auth::AuthHome::of(places.home), name, *url);
  if (!auth) return std::unexpected(to_error(auth.error()));
  return std::move(*auth);
}

namespace {

// The interface's handles: the same changes as the commands, with nothing
// printed (the interface owns the terminal); a failure comes back as its text.
class Manage final : public tui::McpManage {
 public:
  // `servers` may be null when the session has none; `restart_retrusted` and `stale` then return
  // empty results.
  Manage(plugins::PluginPlaces places, std::shared_ptr<mcp::McpTools> servers,
         std::shared_ptr<const sandbox::ProgramPlacement> placement)
      : places_(std::move(places)), servers_(std::move(servers)), placement_(std::move(placement)) {}

  // Same edit as the `set_disabled` command, but without the message; a failure is flattened to
  // one line for the interface.
  std::expected<void, std::string> set_disabled(const std::string& name, bool disabled) override {
    auto changed = mcp::set_disabled_in_first(both_files(places_), name, disabled);
    if (!changed) return std::unexpected(document_error(changed.error()).one_line());
    if (!*changed) return std::unexpected(not_added(name).one_line());
    return {};
  }
  std::expected<void, std::string> remove(const std::string& name) override {
    // Searches both files, with no scope and no callback, so nothing is printed.
    auto removed = mcp::remove_server_from(both_files(places_), name);
    if (!removed) return std::unexpected(document_error(removed.error()).one_line());
    if (!*removed) return std::unexpected(not_added(name).one_line());
    return {};
  }
  std::expected<std::vector<tui::McpServerStatus>, std::string> refresh() override {
    // `placement_` may be null, in which case the rows carry no placement.
    auto rows = statuses(places_, placement_.get());
    if (!rows) return std::unexpected(rows.error().one_line());
    return std::move(*rows);
  }
  std::vector<std::string> restart_retrusted() override {
    if (!servers_) return {};
    return servers_->restart_retrusted();
  }
  std::map<std::string, std::string> stale() override {
    if (!servers_) return {};
    return servers_->stale();
  }

 private:
  plugins::PluginPlaces places_;
  std::shared_ptr<mcp::McpTools> servers_;
  std::shared_ptr<const sandbox::ProgramPlacement> placement_;
};

// Sign-in for the interface: discovery gets null notices so nothing reaches the terminal, and the
// cancel token lets the interface abandon a login in progress.
class SignIn final : public tui::McpSignIn {
 public:
  explicit SignIn(plugins::PluginPlaces places) : places_(std::move(places)) {}

  std::expected<void, std::string> sign_in(const std::string& name, std::shared_ptr<auth_api::LoginUi> ui,
                                           const support::CancelToken& cancel) override {
    auto auth = credential(name, places_, nullptr);
    if (!auth) return std::unexpected(auth.error().one_line());
    auto done = (*auth)->login(*ui, cancel);
    if (!done) return std::unexpected(to_error(done.error()).one_line());
    return {};
  }

 private:
  plugins::PluginPlaces places_;
};

}  // namespace

// Moves each status into a row field by field in the same order; the final member is left
// value-initialised.
Result<std::vector<tui::McpServerStatus>> statuses(const plugins::PluginPlaces& places,
                                                   const sandbox::ProgramPlacement* placement) {
  auto found = lift(mcp::statuses(places, placement));
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<tui::McpServerStatus> rows;
  rows.reserve(found->size());
  for (auto& s : *found) {
    rows.push_back({std::move(s.name),
                    std::move(s.plugin),
                    std::move(s.description),
                    s.remote,
                    s.signed_in,
                    s.trusted,
                    s.enabled,
                    std::move(s.placement),
                    {}});
  }
  return rows;
}

std::shared_ptr<tui::McpManage> manage(plugins::PluginPlaces places, std::shared_ptr<mcp::McpTools> servers,
                                       std::shared_ptr<const sandbox::ProgramPlacement> placement) {
  return std::make_shared<Manage>(std::move(places), std::move(servers), std::move(placement));
}

std::shared_ptr<tui::McpSignIn> sign_in(plugins::PluginPlaces places) {
  return std::make_shared<SignIn>(std::move(places));
}

Result<void> run(const McpAction& action, const plugins::PluginPlaces& places, const McpIo& io) {
  // Only `list` and `get` need the discovered set and trust store, so they are read lazily, with
  // notices going to stderr.
  auto discovered = [&]() -> Result<std::pair<plugin::PluginSet, plugin::TrustStore>> {
    auto set = lift(plugin::lifecycle::discover(places, stderr));
    if (!set) return std::unexpected(std::move(set.error()));
    auto store = plugins::trust_store_for_reading(places.home, stderr);
    return std::pair{std::move(*set), std::move(store)};
  };
  // Each alternative of McpAction maps to exactly one operation; the others resolve what they need
  // themselves.
  return std::visit(support::Overloaded{
                        [&](const McpAddArgs& a) { return add(a, places, io); },
                        [&](const McpList&) -> Result<void> {
                          auto found = discovered();
                          if (!found) return std::unexpected(std::move(found.error()));
                          return list(found->first, found->second, places, io);
                        },
                        [&](const McpLogin& a) { return login(a.name, places, io); },
                        [&](const McpLogout& a) { return logout(a.name, places, io); },
                        [&](const McpGet& a) -> Result<void> {
                          auto found = discovered();
                          if (!found) return std::unexpected(std::move(found.error()));
                          return get(a.name, found->first, found->second, places, io);
                        },
                        [&](const McpRemove& a) { return remove(a.name, a.scope, places, io); },
                        [&](const McpDisable& a) { return set_disabled(a.name, true, places, io); },
                        [&](const McpEnable& a) { return set_disabled(a.name, false, places, io); },
                    },
                    action);
}

}  // namespace vesk::cli::mcp_command

namespace vesk::cli::commands {

Result<void> mcp(const Invocation& invocation, const McpAction& action) {
  const auto& layout = invocation.config.layout;
  // Sign-in prompts are offered only when stdin is a terminal; the null `login_ui` makes `login`
  // use TerminalLoginUi, and placement comes from the composed session when there is one.
  mcp_command::McpIo io{stdout, stdin, ::isatty(STDIN_FILENO) == 1, nullptr,
                        invocation.composed ? invocation.composed->placement.get() : nullptr};
  auto done = mcp_command::run(action, plugins::PluginPlaces::of(layout.home, layout.workspace), io);
  // Whatever was printed is flushed before the result is returned, whether or not the action
  // failed.
  std::fflush(stdout);
  return done;
}

}  // namespace vesk::cli::commands
