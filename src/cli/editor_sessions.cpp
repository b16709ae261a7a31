#include "cli/editor_sessions.hpp"

#include <atomic>
#include <map>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "cli/acp_login_ui.hpp"
#include "cli/composed.hpp"
#include "cli/editor_server_dir.hpp"
#include "cli/resume_list.hpp"
#include "cli/session_setup.hpp"
#include "config/resolve.hpp"
#include "config/writer.hpp"
#include "conversation/local_conversation.hpp"
#include "core/resume.hpp"
#include "core/session_list.hpp"
#include "credentials/credential_store.hpp"
#include "mcp/config_file.hpp"
#include "mcp/server_process.hpp"
#include "mcp/tools.hpp"
#include "oauth/form.hpp"
#include "paths/abs_path.hpp"
#include "sandbox/placement.hpp"
#include "slash-commands/table.hpp"
#include "support/logging.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace vesk::cli {

using acp::ConversationError;

struct EditorSessions::Stored {
  core::ResumedSession session;
};

namespace {

auto log() { return support::logging::logger("vesk_cli"); }

std::unexpected<ConversationError> fail(std::string text) {
  return std::unexpected(ConversationError::failed(std::move(text)));
}

// The checks a client's MCP servers must pass before a session is built.
std::expected<void, std::string> check_servers(const std::vector<acp::ClientMcpServer>& servers) {
  std::set<std::string, std::less<>> seen;
  for (const auto& server : servers) {
    if (support::utf8::trim_white_space(server.name).empty()) return std::unexpected("an MCP server sent by the client has no name");
    if (!seen.insert(server.name).second) {
      return std::unexpected(
          fmt::format("the client sent two MCP servers named `{}`; names must be unique", server.name));
    }
    if (const auto* stdio = std::get_if<acp::ClientMcpServer::Stdio>(&server.transport)) {
      if (stdio->command.empty()) return std::unexpected(fmt::format("MCP server `{}` has an empty command", server.name));
    } else {
      const std::string& url = server.transport.index() == 1 ? std::get<1>(server.transport).url
                                                             : std::get<2>(server.transport).url;
      if (url.empty()) return std::unexpected(fmt::format("MCP server `{}` has an empty url", server.name));
    }
  }
  return {};
}

// A server the editor sent, as the composition installs it: owned by "acp",
// started in `dir`.
plugin::ResolvedMcpServer client_server(acp::ClientMcpServer server, const std::string& dir) {
  plugin::McpTransport transport = std::visit(
      support::Overloaded{
          [](acp::ClientMcpServer::Stdio& s) {
            return plugin::McpTransport{plugin::McpTransport::Stdio{std::move(s.command), std::move(s.args), std::move(s.env)}};
          },
          [](acp::ClientMcpServer::Http& h) {
            return plugin::McpTransport{plugin::McpTransport::Http{std::move(h.url), std::move(h.headers)}};
          },
          [](acp::ClientMcpServer::Sse& h) {
            return plugin::McpTransport{plugin::McpTransport::Sse{std::move(h.url), std::move(h.headers)}};
          },
      },
      server.transport);
  return plugin::ResolvedMcpServer{std::string(mcp::kEditorPlugin), std::move(server.name), std::move(transport), dir,
                                   false};
}

// The relative paths a stdio server's command line and environment name,
// found from `dir`: stretches of words, as mcp::relative_paths reads them.
std::vector<std::string> relative_words(const plugin::McpTransport::Stdio& stdio, const std::filesystem::path& dir) {
  const std::span<const std::filesystem::path> dirs(&dir, 1);
  std::vector<std::string> words = mcp::relative_paths(stdio, dirs);
  plugin::McpTransport::Stdio values;
  for (const auto& [name, value] : stdio.env) values.args.push_back(value);
  for (auto& word : mcp::relative_paths(values, dirs)) words.push_back(std::move(word));
  return words;
}

// Where an editor's stdio server starts. The protocol starts it in the
// session's directory, and there it starts whenever that matters: when its
// command line or environment names a path relative to it (one there, one
// still to be made in a directory there, one an option holds), or when it
// runs confined anyway (what it names lies where confined commands write).
// As it starts there, the sandbox confines it. Only a server that names
// nothing writable runs as the person, and it starts in `own`, an empty
// directory where a launcher finds nothing a confined command planted
// (editor_server_dir.hpp).
std::string start_dir(const plugin::ResolvedMcpServer& server, const std::string& session_dir,
                      const std::filesystem::path& own, const sandbox::OwnPrograms& programs) {
  const auto* stdio = std::get_if<plugin::McpTransport::Stdio>(&server.transport.kind);
  if (!stdio || !relative_words(*stdio, session_dir).empty()) return session_dir;
  plugin::ResolvedMcpServer in_own = server;
  in_own.root = own.string();
  if (programs.must_confine(mcp::stdio_process(in_own, *stdio), {})) return session_dir;
  return in_own.root;
}

// How a stdio server runs where it starts, with the reason that brought it
// to the session's directory: what it names, when that confines it even
// in `own`; else its start there.
std::optional<sandbox::Placement> placement_told(const sandbox::ProgramPlacement& placement,
                                                 const plugin::ResolvedMcpServer& server,
                                                 const std::optional<std::filesystem::path>& own) {
  if (own) {
    plugin::ResolvedMcpServer in_own = server;
    in_own.root = own->string();
    if (auto placed = mcp::placement_of(placement, in_own); placed && placed->confined) return placed;
  }
  return mcp::placement_of(placement, server);
}

// What the editor's user is told of a stdio server as the session opens:
// where it starts, and how it runs there, as `vesk mcp list` says it.
std::string where_it_runs(const plugin::ResolvedMcpServer& server, const sandbox::Placement& placed,
                          const std::string& session_dir) {
  const std::string how = sandbox::placement_text(placed);
  if (server.root == session_dir) {
    return fmt::format("MCP server `{}` starts in {} and {}", server.name, server.root, how);
  }
  return fmt::format("MCP server `{}` starts in {}, an empty directory, since it names nothing in {}, and {}",
                     server.name, server.root, session_dir, how);
}

// What the editor may offer as commands: the prompt rows of the slash table
// the interface builds too, so a name is qualified and ordered as /help shows it.
std::vector<conversation::PluginCommand> announced_commands(const Composed& composed) {
  const slash_commands::SlashCommands table(plugin_commands(composed));
  std::vector<conversation::PluginCommand> out;
  for (const auto& row : table.rows()) {
    if (const auto* prompt = std::get_if<slash_commands::PromptAction>(&row.action)) {
      out.push_back({row.name, row.description, prompt->file});
    }
  }
  return out;
}

// Two directory texts name the same path, component by component.
bool same_dir(std::string_view a, std::string_view b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal() ||
         (std::filesystem::path(a) / "").lexically_normal() == (std::filesystem::path(b) / "").lexically_normal();
}

}  // namespace

// The servers an editor passed for one session, checked, and where each
// starts.
class EditorServers {
 public:
  static std::expected<EditorServers, std::string> take(std::vector<acp::ClientMcpServer> sent, const std::string& dir,
                                                        const std::filesystem::path& home) {
    if (auto checked = check_servers(sent); !checked) return std::unexpected(std::move(checked.error()));
    EditorServers out;
    out.dir_ = dir;
    // Without a directory of their own, every one starts in the session's
    // directory, which confines it.
    if (!sent.empty()) {
      if (auto own = editor_server_dir(home)) {
        out.own_ = std::move(*own);
      } else {
        log()->warn("the editor's MCP servers start in the session's directory, inside the sandbox error=\"{}\"",
                    own.error());
      }
    }
    for (auto& server : sent) {
      // Name and kind only: headers and environment may hold secrets.
      log()->info("the client's MCP server `{}` ({}) joins the session", server.name, acp::transport_word(server));
      out.servers_.push_back(client_server(std::move(server), dir));
    }
    return out;
  }

  // Into the composition, which asks where each starts once the session's
  // sandbox can place it.
  void hand_to(ComposeSettings& settings) const {
    settings.client_mcp_servers = servers_;
    if (!own_) return;
    settings.client_server_root = [start_dirs = start_dirs_, dir = dir_, own = *own_](
                                      const plugin::ResolvedMcpServer& server, const sandbox::OwnPrograms& programs) {
      return (*start_dirs)[server.name] = start_dir(server, dir, own, programs);
    };
  }

  // What the editor's user is told of them as the session opens.
  std::vector<std::string> told(const sandbox::ProgramPlacement& placement) const {
    std::vector<std::string> out;
    for (auto server : servers_) {
      if (auto decided = start_dirs_->find(server.name); decided != start_dirs_->end()) server.root = decided->second;
      if (auto placed = placement_told(placement, server, own_)) out.push_back(where_it_runs(server, *placed, dir_));
    }
    return out;
  }

 private:
  std::string dir_;
  std::optional<std::filesystem::path> own_;
  std::vector<plugin::ResolvedMcpServer> servers_;
  // Each one's directory as the composition decided it, by name.
  std::shared_ptr<std::map<std::string, std::string, std::less<>>> start_dirs_ =
      std::make_shared<std::map<std::string, std::string, std::less<>>>();
};

std::string EditorSessions::current_route() const {
  std::lock_guard guard(route_mutex_);
  return route_.value_or(config_.selection.provider);
}

std::expected<acp::OpenedSession, ConversationError> EditorSessions::open(
    const std::string& cwd, std::vector<acp::ClientMcpServer> mcp_servers) {
  return start(cwd.empty() ? cwd_.string() : cwd, std::move(mcp_servers), nullptr);
}

std::expected<acp::OpenedSession, ConversationError> EditorSessions::resume(
    const std::string& session_id, const std::string& cwd, std::vector<acp::ClientMcpServer> mcp_servers) {
  // An empty text is a prefix of every id; it names no session.
  if (session_id.empty()) return fail("no session ``");
  auto found = core::find_session(config_.layout.home, session_id);
  if (!found) return fail(found.error().message());
  if (std::holds_alternative<core::SessionLookup::NotFound>(found->value)) {
    return fail(fmt::format("no session `{}`", session_id));
  }
  if (const auto* several = std::get_if<core::SessionLookup::Ambiguous>(&found->value)) {
    return fail(fmt::format("`{}` matches {} sessions", session_id, several->sessions.size()));
  }
  const auto& summary = std::get<core::SessionLookup::Found>(found->value).session;
  auto loaded = core::load_session(config_.layout.home, summary.id);
  if (!loaded) {
    return fail(
        to_error(loaded.error()).context(fmt::format("reading the log for session {}", summary.id.to_string())).one_line());
  }
  Stored stored{std::move(*loaded)};
  // The directory the session was recorded in wins over the client's, unless
  // it is gone (the project was moved or deleted): then the client's.
  const std::string asked = cwd.empty() ? cwd_.string() : cwd;
  std::string dir = stored.session.cwd.value_or(asked);
  if (resume_list::directory_gone(dir)) {
    log()->warn("session {} ran in {}, which is gone; it continues in {}", summary.id.to_string(), dir, asked);
    dir = asked;
  }
  return start(dir, std::move(mcp_servers), &stored);
}

std::expected<acp::OpenedSession, ConversationError> EditorSessions::start(
    const std::string& dir, std::vector<acp::ClientMcpServer> mcp_servers, const Stored* stored) {
  auto abs = paths::AbsPath::try_from(dir);
  if (!abs) return fail(fmt::format("the session directory is unusable for MCP: {}", abs.error().message()));
  auto servers = EditorServers::take(std::move(mcp_servers), dir, config_.layout.home.str());
  if (!servers) return fail(std::move(servers.error()));
  const std::string route = current_route();
  auto config = session_config(*abs, route, stored);
  if (!config) return std::unexpected(std::move(config.error()));
  auto approvals = conversation::approvals();
  auto composed = compose(*config, route, *servers, approvals);
  if (!composed) return std::unexpected(std::move(composed.error()));
  auto opened = open_conversation(dir, *config, *composed, std::move(approvals), route, stored);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return acp::OpenedSession{std::move(*opened), servers->told(*composed->placement)};
}

std::expected<config::Config, ConversationError> EditorSessions::session_config(const paths::AbsPath& dir,
                                                                                const std::string& route,
                                                                                const Stored* stored) const {
  config::Config config = config_;
  auto root = config::resolve_workspace_root(dir.str());
  if (!root) return fail(to_error(root.error()).message());
  config.layout.workspace = *root;
  if (route != config.selection.provider) {
    config.selection.provider = route;
    config.selection.model.clear();
  }
  if (stored) {
    if (stored->session.model) config.selection.model = *stored->session.model;
    if (stored->session.approval_policy) config.approval_policy = *stored->session.approval_policy;
    if (stored->session.reasoning_effort) config.reasoning_effort = *stored->session.reasoning_effort;
  }
  return config;
}

std::expected<Composed, ConversationError> EditorSessions::compose(const config::Config& config,
                                                                   const std::string& route,
                                                                   const EditorServers& servers,
                                                                   const conversation::ApprovalsPair& approvals) {
  PlanSetup plan = PlanSetup::for_session(std::filesystem::path(config.layout.home.str()),
                                          std::make_shared<std::atomic<bool>>(start_in_plan_),
                                          config.require_plan_approval);
  ComposeSettings settings = ComposeSettings::from(config);
  settings.client_only_mcp = client_only_mcp_;
  servers.hand_to(settings);
  auto composed = Composed::build(config, config.providers, settings, approvals.approvals, std::move(plan), route);
  // With its causes: "reading plugins under …" alone hides why.
  if (!composed) return fail(composed.error().one_line());
  // The editor hears of the session only through its turns: a turn that
  // waits for a server, and a server that failed, are told there.
  if (composed->mcp) composed->mcp->tell_in_turns();
  {
    // The composition itself goes when the session is open; its tasks must not go with it.
    std::lock_guard lock(tasks_mutex_);
    task_lifetimes_.push_back(composed->tasks_lifetime);
  }
  return std::move(*composed);
}

std::expected<conversation::Opened, ConversationError> EditorSessions::open_conversation(
    const std::string& dir, const config::Config& config, const Composed& composed,
    conversation::ApprovalsPair approvals, const std::string& route, const Stored* stored) const {
  auto builder = session_builder(dir, config, composed, config.approval_policy);
  if (!builder) return fail(builder.error().message());
  start_reaper_ahead(composed);
  if (stored) {
    std::map<std::uint64_t, checkpoint::Snapshot> snapshots;
    for (const auto& [turn, commit] : stored->session.snapshots) snapshots.emplace(turn, checkpoint::Snapshot{commit});
    *builder = std::move(*builder)
                   .resume(stored->session.id, stored->session.history, stored->session.next_user_turn)
                   .snapshots(std::move(snapshots));
    builder->rollout_file = stored->session.log;
  }
  auto opened = conversation::local_sandboxed(std::move(*builder), std::move(approvals), composed.sandbox);
  if (!opened) return fail(opened.error().message());
  if (stored) opened->history = stored->session.history;
  opened->models = models_for(composed, route);
  opened->commands = announced_commands(composed);
  return std::move(*opened);
}

std::expected<std::vector<acp::SessionListing>, ConversationError> EditorSessions::list(
    const std::optional<std::string>& cwd) {
  auto recent = core::list_recent(config_.layout.home, std::numeric_limits<std::size_t>::max());
  if (!recent) return fail(recent.error().message());
  std::vector<acp::SessionListing> out;
  for (const auto& summary : *recent) {
    if (summary.turns == 0) continue;
    if (cwd && (!summary.cwd || !same_dir(*summary.cwd, *cwd))) continue;
    out.push_back({summary.id.to_string(), summary.cwd.value_or(cwd_.string()), summary.summary, summary.updated_at});
  }
  return out;
}

std::vector<acp::AuthMethodDescriptor> EditorSessions::auth_methods() {
  ComposeSettings settings = ComposeSettings::from(config_);
  auto composed = Composed::build(config_, config_.providers, settings, nullptr, std::nullopt, current_route());
  // The editor hears why when it opens a session, which composes the same way.
  if (!composed) {
    log()->warn("no sign-in methods to offer error=\"{}\"", composed.error().one_line());
    return {};
  }
  std::vector<acp::AuthMethodDescriptor> out;
  for (const auto& [route, provider] : composed->providers) {
    const auto info = provider->info();
    acp::AuthMethodDescriptor method{route, info.display_name, std::nullopt, false, std::nullopt};
    if (auto sign_in = composed->auth_for(route)) {
      if (sign_in->has_usable_credential()) {
        const std::string account = oauth::terminal_safe(sign_in->snapshot().account.value_or(sign_in->snapshot().provider));
        method.description = fmt::format("Signed in with {} ({})", info.display_name, account);
        method.signed_in = true;
        method.detail = account;
      } else {
        method.description = fmt::format("Sign in with {}", info.display_name);
      }
    } else if (!info.env_key) {
      method.description = "No credential needed";
      method.signed_in = true;
    } else {
      auto missing = unusable_key(*composed->credentials, info);
      if (missing && !*missing) {
        method.description = fmt::format("API key ({}) is set", *info.env_key);
        method.signed_in = true;
        method.detail = *info.env_key;
      } else {
        method.description = fmt::format("API key ({})", *info.env_key);
      }
    }
    out.push_back(std::move(method));
  }
  return out;
}

void EditorSessions::persist_route(const Composed& composed, const std::string& route) const {
  const auto catalog = models_for(composed, route);
  const std::string& configured = config_.selection.model;
  const bool keeps_model =
      catalog.empty() || std::any_of(catalog.begin(), catalog.end(), [&](const auto& m) { return m.id == configured; });
  const std::filesystem::path path = std::filesystem::path(config_.layout.home.str()) / "config.toml";
  auto persisted = config::update_config_file(path, [&](config::ConfigFile& file) {
    file.provider = route;
    if (!keeps_model) {
      file.model = catalog.front().id;
      file.reasoning_effort.reset();
    }
  });
  if (!persisted) log()->warn("could not persist the route to config.toml error=\"{}\"", to_error(persisted.error()).one_line());
}

std::expected<void, ConversationError> EditorSessions::authenticate(const std::string& method_id,
                                                                     const std::optional<support::JsonValue>& meta) {
  std::optional<std::string> api_key;
  bool force = false;
  bool persist = true;
  if (meta && (*meta)->is_object()) {
    const auto& m = **meta;
    if (auto it = m.find("apiKey"); it != m.end() && it->is_string()) api_key = it->get<std::string>();
    if (auto it = m.find("force"); it != m.end() && it->is_boolean()) force = it->get<bool>();
    if (auto it = m.find("persist"); it != m.end() && it->is_boolean()) persist = it->get<bool>();
  }
  ComposeSettings settings = ComposeSettings::from(config_);
  auto composed = Composed::build(config_, config_.providers, settings, nullptr, std::nullopt, current_route());
  if (!composed) return fail(composed.error().message());
  auto provider = composed->providers.get(method_id);
  if (!provider) return fail(fmt::format("unknown authentication method `{}`", method_id));
  const auto info = (*provider)->info();

  if (auto sign_in = composed->auth_for(method_id)) {
    if (force || !sign_in->has_usable_credential()) {
      auto done = sign_in->login(std::make_shared<AcpLoginUi>(), auth_api::LoginOptions{}, support::CancelToken{});
      if (!done) return fail(done.error().message());
    }
  } else if (info.env_key) {
    auto name = credentials::CredentialRef::make(*info.env_key);
    if (!name) return fail(name.error().message());
    auto held = credentials::holds(*composed->credentials, *name);
    const bool stored = held && *held;  // a store that cannot be read counts as holding nothing
    if (api_key) {
      if (auto saved = composed->credentials->save(*name, *api_key); !saved) return fail(saved.error().message());
    } else if (!stored || force) {
      const std::string why = stored ? fmt::format("the stored {} was not replaced", *info.env_key)
                                     : fmt::format("no {} stored", *info.env_key);
      return fail(fmt::format("{}; pass one in `authenticate`'s `apiKey` field, or export {} and try again", why,
                              *info.env_key));
    }
  }
  {
    std::lock_guard guard(route_mutex_);
    route_ = method_id;
  }
  if (persist) persist_route(*composed, method_id);
  return {};
}

void EditorSessions::shut_down_tasks() {
  std::vector<std::shared_ptr<const void>> lifetimes;
  {
    std::lock_guard lock(tasks_mutex_);
    lifetimes.swap(task_lifetimes_);
  }
  // The last hold on each: dropping it kills the commands and joins the runs.
  lifetimes.clear();
}

}  // namespace vesk::cli
