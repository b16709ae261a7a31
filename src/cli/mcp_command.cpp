#include "cli/mcp_command.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/plugin_command.hpp"
#include "cli/terminal_login_ui.hpp"
#include "credentials/vendor_auth.hpp"
#include "mcp/config_file.hpp"
#include "support/overloaded.hpp"
#include "support/printable.hpp"
#include "support/utf8.hpp"

namespace vesk::cli::mcp_command {

namespace {

using plugin::McpTransport;
using support::printable;

template <class... Args>
void say(const McpIo& io, fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(io.out, format, std::forward<Args>(args)...);
}

mcp::ConfigFile config_file(McpScope scope, const plugins::PluginPlaces& places) {
  return mcp::ConfigFile::of(scope == McpScope::project ? mcp::ConfigScope::project : mcp::ConfigScope::user,
                             places.home.str(), places.workspace.str());
}

Error document_error(const plugin::PluginError& error) {
  std::vector<std::string> causes;
  if (error.source) causes.push_back(*error.source);
  return Error(error.head(), std::move(causes));
}

std::string_view transport_word(McpTransportArg transport) {
  switch (transport) {
    case McpTransportArg::stdio: return "stdio";
    case McpTransportArg::http: return "http";
    case McpTransportArg::sse: return "sse";
  }
  return "stdio";
}

std::string_view transport_word(const McpTransport& transport) {
  if (std::holds_alternative<McpTransport::Http>(transport.kind)) return "http";
  if (std::holds_alternative<McpTransport::Sse>(transport.kind)) return "sse";
  return "stdio";
}

std::optional<std::string> remote_url(const McpTransport& transport) {
  if (const auto* h = std::get_if<McpTransport::Http>(&transport.kind)) return h->url;
  if (const auto* s = std::get_if<McpTransport::Sse>(&transport.kind)) return s->url;
  return std::nullopt;
}

bool unreachable(plugin::Trust trust) { return !plugin::keeps_programs(trust); }

struct Found {
  const plugin::ResolvedPlugin* plugin;
  const plugin::ResolvedMcpServer* server;
};

// The first server of that exact name, plugins in discovery order.
std::optional<Found> find_server(const plugin::PluginSet& set, std::string_view name) {
  for (const auto& p : set.plugins) {
    for (const auto& s : p.mcp_servers) {
      if (s.name == name) return Found{&p, &s};
    }
  }
  return std::nullopt;
}

Error not_configured(std::string_view name) {
  return Error(fmt::format("no MCP server named `{}` is configured", name));
}

Error not_added(std::string_view name) {
  return Error(fmt::format("no server named `{}` was configured by `vesk mcp add`\n\nif a plugin contributes it, "
                           "remove the plugin: `vesk plugin remove <name>`",
                           name));
}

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
    auto headers = pairs(args.headers, ":", "--header 'Name: value'");
    if (!headers) return std::unexpected(std::move(headers.error()));
    if (args.transport == McpTransportArg::http) return McpTransport{McpTransport::Http{*args.url, std::move(*headers)}};
    return McpTransport{McpTransport::Sse{*args.url, std::move(*headers)}};
  }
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
  std::vector<std::string> rest(args.command.begin() + 1, args.command.end());
  return McpTransport{McpTransport::Stdio{args.command.front(), std::move(rest), std::move(*env)}};
}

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
  if (!io.in_is_terminal) {
    say(io, "\nif it needs authorization: vesk mcp login {}\n", name);
    return {};
  }
  say(io, "\nsign in to `{}` now? [Y/n] ", name);
  if (std::fflush(io.out) != 0) {
    return std::unexpected(Error::from_io({errno, std::generic_category()}).context("writing the prompt"));
  }
  std::string answer;
  for (int c; (c = std::fgetc(io.in)) != EOF && c != '\n';) answer.push_back(static_cast<char>(c));
  if (std::ferror(io.in)) {
    return std::unexpected(Error::from_io({errno, std::generic_category()}).context("reading the answer"));
  }
  const std::string_view trimmed = support::utf8::trim_white_space(answer);
  if (!(trimmed.empty() || trimmed == "y" || trimmed == "Y" || trimmed == "yes")) {
    say(io, "skipped — `vesk mcp login {}` when you want to\n", name);
    return {};
  }
  if (auto signed_in = login(name, places, io); !signed_in) {
    say(io, "could not sign in: {}\n", signed_in.error().one_line());
    say(io, "the server is configured; retry with `vesk mcp login {}`\n", name);
  }
  return {};
}

Result<void> add(const McpAddArgs& args, const plugins::PluginPlaces& places, const McpIo& io) {
  auto transport = transport_of(args);
  if (!transport) return std::unexpected(std::move(transport.error()));
  const auto path = file(args.scope, places);
  // The edit holds the document's lock only while it runs: the sign-in below
  // can take minutes.
  auto added = mcp::add_server(config_file(args.scope, places), args.name, *transport, args.force);
  if (!added) return std::unexpected(document_error(added.error()));
  if (*added == mcp::AddOutcome::already_there) {
    return std::unexpected(Error(
        fmt::format("`{}` is already configured in {} — pass --force to replace it", args.name, path.string())));
  }
  const bool replacing = *added == mcp::AddOutcome::replaced;
  say(io, "{} `{}` in {}\n", replacing ? "replaced" : "added", args.name, path.string());
  say(io, "  {}\n", printable(transport->describe()));
  if (args.scope == McpScope::project) {
    say(io, "\nthis is in the project, so vesk will not run it until it is trusted:\n  vesk plugin trust workspace\n");
  }
  if (args.transport == McpTransportArg::stdio || args.no_login) return {};
  return offer_login(args.name, places, io);
}

Result<void> list(const plugin::PluginSet& set, const plugin::TrustStore& store, const McpIo& io) {
  bool any = false;
  for (const auto& p : set.plugins) {
    if (p.mcp_servers.empty()) continue;
    any = true;
    const auto trust = store.evaluate(p);
    say(io, "{} [{}, {}]\n", p.name, plugin::scope_text(p.scope), plugin::trust_text(trust));
    for (const auto& s : p.mcp_servers) {
      say(io, "  {}: {}{}\n", printable(s.name), printable(s.transport.describe()), s.disabled ? " (disabled)" : "");
    }
    if (store.unreadable && unreachable(trust)) {
      say(io, "  ! not reached while the trust store is damaged\n");
    } else if (unreachable(trust)) {
      say(io, "  ! not reached until trusted — `vesk plugin trust {}`\n", p.name);
    }
  }
  if (!any) {
    say(io, "no MCP servers configured\n\nadd one with:\n  vesk mcp add --transport http <name> <url>\n"
            "  vesk mcp add <name> -- <program> [args...]\n");
  }
  return {};
}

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
    auto signed_in = auth ? (*auth)->has_credential() : false;
    if (!signed_in) {
      say(io, "signed in: unknown — {}\n", printable(signed_in.error().message()));
    } else if (*signed_in) {
      say(io, "signed in: yes\n");
    } else {
      say(io, "signed in: no — `vesk mcp login {}`\n", printable(name));
    }
  }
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
  if (*removed) {
    say(io, "discarded the token for `{}`\n", name);
  } else {
    say(io, "`{}` had no stored token\n", name);
  }
  return {};
}

Result<void> remove(const std::string& name, std::optional<McpScope> scope, const plugins::PluginPlaces& places,
                    const McpIo& io) {
  std::vector<McpScope> scopes = scope ? std::vector{*scope} : std::vector{McpScope::user, McpScope::project};
  bool removed = false;
  for (McpScope each : scopes) {
    const auto path = file(each, places);
    auto there = mcp::remove_server(config_file(each, places), name);
    if (!there) return std::unexpected(document_error(there.error()));
    if (!*there) continue;
    say(io, "removed `{}` from {}\n", name, path.string());
    removed = true;
  }
  if (!removed) return std::unexpected(not_added(name));
  return {};
}

Result<void> set_disabled(const std::string& name, bool disabled, const plugins::PluginPlaces& places,
                          const McpIo& io) {
  for (McpScope each : {McpScope::user, McpScope::project}) {
    const auto path = file(each, places);
    auto there = mcp::set_server_disabled(config_file(each, places), name, disabled);
    if (!there) return std::unexpected(document_error(there.error()));
    if (!*there) continue;
    say(io, "{} `{}` in {}\n", disabled ? "disabled" : "enabled", name, path.string());
    return {};
  }
  return std::unexpected(not_added(name));
}

}  // namespace

std::filesystem::path file(McpScope scope, const plugins::PluginPlaces& places) { return config_file(scope, places).path; }

Result<plugin::NamedValues> pairs(const std::vector<std::string>& items, std::string_view separator,
                                  std::string_view form) {
  plugin::NamedValues out;
  for (const auto& item : items) {
    const auto at = item.find(separator);
    if (at == std::string::npos) return std::unexpected(Error(fmt::format("`{}` is not of the form `{}`", item, form)));
    const std::string_view text = item;
    const auto name = support::utf8::trim_white_space(text.substr(0, at));
    if (name.empty()) {
      return std::unexpected(Error(fmt::format("`{}` has no name before the `{}`", item, separator)));
    }
    out.emplace_back(std::string(name), std::string(support::utf8::trim_white_space(text.substr(at + separator.size()))));
  }
  return out;
}

Result<std::shared_ptr<mcp::auth::ServerAuth>> credential(const std::string& name,
                                                          const plugins::PluginPlaces& places, std::FILE* notices) {
  auto set = plugins::discover(places, notices);
  if (!set) return std::unexpected(std::move(set.error()));
  auto found = find_server(*set, name);
  if (!found) return std::unexpected(not_configured(name));
  auto url = remote_url(found->server->transport);
  if (!url) {
    return std::unexpected(Error(fmt::format(
        "`{}` is a program on this machine, not a remote server — there is nothing to sign in to", name)));
  }
  auto auth = mcp::auth::ServerAuth::create(mcp::auth::AuthHome::of(places.home), name, *url);
  if (!auth) return std::unexpected(to_error(auth.error()));
  return std::move(*auth);
}

namespace {

// Where the interface's handles send what the commands would print.
class Quiet {
 public:
  Quiet() : file_(std::fopen("/dev/null", "w")) {}
  ~Quiet() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
  Result<std::FILE*> file() const {
    if (file_ == nullptr) return std::unexpected(Error::from_io({errno, std::generic_category()}).context("opening /dev/null"));
    return file_;
  }

 private:
  std::FILE* file_;
};

class Manage final : public tui::McpManage {
 public:
  explicit Manage(plugins::PluginPlaces places) : places_(std::move(places)) {}

  std::expected<void, std::string> set_disabled(const std::string& name, bool disabled) override {
    return quietly([&](const McpIo& io) { return mcp_command::set_disabled(name, disabled, places_, io); });
  }
  std::expected<void, std::string> remove(const std::string& name) override {
    return quietly([&](const McpIo& io) { return mcp_command::remove(name, std::nullopt, places_, io); });
  }
  std::expected<std::vector<tui::McpServerStatus>, std::string> refresh() override {
    auto rows = statuses(places_);
    if (!rows) return std::unexpected(rows.error().one_line());
    return std::move(*rows);
  }

 private:
  template <class Step>
  std::expected<void, std::string> quietly(Step step) {
    const Quiet quiet;
    auto out = quiet.file();
    if (!out) return std::unexpected(out.error().one_line());
    auto done = step(McpIo{*out, nullptr, false, nullptr});
    if (!done) return std::unexpected(done.error().one_line());
    return {};
  }

  plugins::PluginPlaces places_;
};

class SignIn final : public tui::McpSignIn {
 public:
  explicit SignIn(plugins::PluginPlaces places) : places_(std::move(places)) {}

  std::expected<void, std::string> sign_in(const std::string& name, std::shared_ptr<auth_api::LoginUi> ui,
                                           const support::CancelToken& cancel) override {
    const Quiet quiet;
    auto out = quiet.file();
    if (!out) return std::unexpected(out.error().one_line());
    auto auth = credential(name, places_, *out);
    if (!auth) return std::unexpected(auth.error().one_line());
    auto done = (*auth)->login(*ui, cancel);
    if (!done) return std::unexpected(to_error(done.error()).one_line());
    return {};
  }

 private:
  plugins::PluginPlaces places_;
};

}  // namespace

Result<std::vector<tui::McpServerStatus>> statuses(const plugins::PluginPlaces& places) {
  const Quiet quiet;
  auto out = quiet.file();
  if (!out) return std::unexpected(std::move(out.error()));
  auto set = plugins::discover(places, *out);
  if (!set) return std::unexpected(std::move(set.error()));
  // The run's composition has already warned about a damaged store.
  const auto store = plugins::trust_store_for_reading(places.home, nullptr);
  // Read straight from the token documents: the rows are made before the
  // interface's first frame, which must not wait on an HTTP client.
  const credentials::VendorAuthStore tokens(mcp::auth::AuthHome::of(places.home).dir);
  std::vector<tui::McpServerStatus> rows;
  for (const auto& p : set->plugins) {
    const bool trusted = plugin::keeps_programs(store.evaluate(p));
    for (const auto& s : p.mcp_servers) {
      tui::McpServerStatus row{s.name, p.name, s.transport.describe(), false, false, trusted, !s.disabled};
      if (auto url = remote_url(s.transport)) {
        row.remote = true;
        auto stored = tokens.load_account(mcp::auth::store_name(s.name, *url), std::nullopt);
        row.signed_in = stored && *stored && (*stored)->tokens.has_value();
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::shared_ptr<tui::McpManage> manage(plugins::PluginPlaces places) {
  return std::make_shared<Manage>(std::move(places));
}

std::shared_ptr<tui::McpSignIn> sign_in(plugins::PluginPlaces places) {
  return std::make_shared<SignIn>(std::move(places));
}

Result<void> run(const McpAction& action, const plugins::PluginPlaces& places, const McpIo& io) {
  auto discovered = [&]() -> Result<std::pair<plugin::PluginSet, plugin::TrustStore>> {
    auto set = plugins::discover(places, stderr);
    if (!set) return std::unexpected(std::move(set.error()));
    auto store = plugins::trust_store_for_reading(places.home, stderr);
    return std::pair{std::move(*set), std::move(store)};
  };
  return std::visit(
      support::Overloaded{
          [&](const McpAddArgs& a) { return add(a, places, io); },
          [&](const McpList&) -> Result<void> {
            auto found = discovered();
            if (!found) return std::unexpected(std::move(found.error()));
            return list(found->first, found->second, io);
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
  mcp_command::McpIo io{stdout, stdin, ::isatty(STDIN_FILENO) == 1, nullptr};
  auto done = mcp_command::run(action, plugins::PluginPlaces::of(layout.home, layout.workspace), io);
  std::fflush(stdout);
  return done;
}

}  // namespace vesk::cli::commands
