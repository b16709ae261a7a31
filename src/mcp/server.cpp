#include "mcp/server.hpp"

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/config_file.hpp"
#include "mcp/http_transport.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace vesk::mcp {

using nlohmann::ordered_json;

namespace {

// The protocol's reserved namespace for `_meta` keys.
constexpr std::string_view kMetaPrefix = "io.modelcontextprotocol/";
constexpr std::string_view kDiscover = "server/discover";

ordered_json client_info() { return {{"name", kClientName}, {"version", kClientVersion}}; }

bool closed_or_unsent(const RpcError& error) {
  return std::holds_alternative<RpcError::Closed>(error.kind) || std::holds_alternative<RpcError::Send>(error.kind);
}

}  // namespace

std::vector<std::string> versions_in(const support::JsonValue* value) {
  std::vector<std::string> out;
  if (value == nullptr || !(*value)->is_array()) return out;
  for (const auto& element : **value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

Era shared_era(const std::vector<std::string>& versions) {
  for (const auto& v : versions) {
    if (v == kModernVersion) return Era::modern;
  }
  for (const auto& v : versions) {
    if (v == kLegacyVersion) return Era::legacy;
  }
  return Era::none;
}

std::string expand_vars(std::string_view text) {
  std::string out;
  while (true) {
    auto open = text.find("${");
    if (open == std::string_view::npos) {
      out.append(text);
      return out;
    }
    out.append(text.substr(0, open));
    auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      return out;
    }
    std::string name(text.substr(open + 2, close - open - 2));
    if (const char* value = std::getenv(name.c_str()); value != nullptr && support::utf8::is_valid(value)) {
      out.append(value);
    }
    text.remove_prefix(close + 1);
  }
}

support::JsonValue meta(std::string_view version) {
  ordered_json m = ordered_json::object();
  m[fmt::format("{}protocolVersion", kMetaPrefix)] = version;
  m[fmt::format("{}clientCapabilities", kMetaPrefix)] = ordered_json::object();
  m[fmt::format("{}clientInfo", kMetaPrefix)] = client_info();
  return m;
}

McpServer::McpServer(plugin::ResolvedMcpServer entry, McpOptions options)
    : entry_(std::move(entry)), options_(std::move(options)), ran_(entry_.pins) {}

bool McpServer::retrusted() const {
  if (!options_.trust || entry_.pins.empty()) return false;
  {
    std::lock_guard lock(ran_mu_);
    if (!refused_ && plugin::changed_files(ran_).empty()) return false;
  }
  return plugin::untrusted_changes(entry_.pins, *options_.trust->current(), entry_.root,
                                   plugin::executable_line(entry_))
      .empty();
}

std::string McpServer::no_shared_version(const std::vector<std::string>& offered) const {
  std::string speaks = offered.empty() ? std::string("nothing it would name") : fmt::format("{}", fmt::join(offered, ", "));
  return fmt::format("MCP server `{}` from plugin `{}` shares no protocol version with vesk: it speaks {}, vesk speaks {}, {}",
                     name(), plugin(), speaks, kModernVersion, kLegacyVersion);
}

std::expected<std::shared_ptr<Wire>, std::string> McpServer::open() {
  auto unreachable = [&](std::string_view reason) {
    return std::unexpected(fmt::format("could not reach MCP server `{}` from plugin `{}`: {}", name(), plugin(), reason));
  };
  // The configured kind alone decides: there is no probing between kinds.
  auto remote = [&](const std::string& url, const plugin::NamedValues& headers) {
    return HttpSetup{url, expand(headers), name(), options_.credentials ? options_.credentials(name(), url) : nullptr};
  };
  if (const auto* http = std::get_if<plugin::McpTransport::Http>(&entry_.transport.kind)) {
    auto connection = HttpConnection::streamable(remote(http->url, http->headers));
    if (!connection) return unreachable(connection.error());
    return std::shared_ptr<Wire>(std::move(*connection));
  }
  if (const auto* sse = std::get_if<plugin::McpTransport::Sse>(&entry_.transport.kind)) {
    auto connection = HttpConnection::sse(remote(sse->url, sse->headers), options_.startup_timeout_ms);
    if (!connection) return unreachable(connection.error());
    return std::shared_ptr<Wire>(std::move(*connection));
  }
  const auto& stdio = std::get<plugin::McpTransport::Stdio>(entry_.transport.kind);
  // Checked at every start: a confined command may have rewritten the
  // program since its plugin was found trusted, and the person may have
  // trusted it again since.
  plugin::FilePins now;
  for (const auto& [path, state] : entry_.pins) now.emplace(path, plugin::file_state(path));
  auto changed = plugin::changed_files(entry_.pins);
  if (!changed.empty() && options_.trust) {
    changed = plugin::untrusted_changes(entry_.pins, *options_.trust->current(), entry_.root,
                                        plugin::executable_line(entry_));
  }
  {
    std::lock_guard lock(ran_mu_);
    refused_ = !changed.empty();
    if (!refused_) ran_ = std::move(now);
  }
  if (!changed.empty()) {
    return unreachable(fmt::format("{} changed since it was trusted — review it, then `vesk plugin trust {}`",
                                   fmt::join(changed, ", "), plugin()));
  }
  support::ProcessSpec spec;
  spec.argv.push_back(stdio.command);
  spec.argv.insert(spec.argv.end(), stdio.args.begin(), stdio.args.end());
  if (!entry_.root.empty()) spec.cwd = entry_.root;
  // Entries apply in order, so the last one for a name decides.
  std::map<std::string, std::optional<std::string>> env;
  for (const auto& [key, value] : stdio.env) {
    std::string expanded = expand_vars(value);
    env[key] = expanded.empty() ? std::nullopt : std::optional<std::string>(std::move(expanded));
  }
  for (auto& [key, value] : env) {
    if (value) {
      spec.env_set.emplace_back(key, std::move(*value));
    } else {
      spec.env_remove.push_back(key);
    }
  }
  spec.stdin_mode = support::Stdio::pipe;
  spec.stdout_mode = support::Stdio::pipe;
  // Its last lines say why a server that failed did.
  spec.stderr_mode = support::Stdio::pipe;
  // A server that ignores the end of its input would outlive a killed vesk.
  spec.end_with_parent = true;
  if (options_.programs) {
    auto placed = options_.programs->place(std::move(spec), sandbox::ProgramOrigin{entry_.from_project});
    if (!placed) {
      return unreachable(
          fmt::format("it must run inside the sandbox, which cannot start it: {}", placed.error().message()));
    }
    spec = std::move(placed->spec);
    std::lock_guard lock(ran_mu_);
    confined_ = placed->confined;
  }
  auto child = support::ChildProcess::spawn(spec);
  if (!child) return unreachable(child.error().message);
  auto connection = Connection::attach(std::move(*child), name());
  if (!connection) return unreachable(connection.error());
  return std::shared_ptr<Wire>(std::move(*connection));
}

std::expected<std::shared_ptr<Session>, std::string> McpServer::connect(const support::CancelToken& cancel) {
  std::lock_guard guard(connect_mu_);
  if (outcome_) return *outcome_;
  auto started = start(cancel);
  if (cancel.cancelled()) {
    // Abandoned: the next caller tries again. The server was not at fault.
    if (!started)
      return std::unexpected(
          fmt::format("MCP server `{}` from plugin `{}` did not start: cancelled", name(), plugin()));
    return started;
  }
  outcome_ = started;
  return started;
}

std::expected<std::shared_ptr<Session>, std::string> McpServer::initialize(std::shared_ptr<Wire> wire,
                                                                           const support::CancelToken& cancel) {
  ordered_json params = {{"protocolVersion", kLegacyVersion}, {"capabilities", ordered_json::object()}, {"clientInfo", client_info()}};
  auto result = wire->request("initialize", std::move(params), options_.startup_timeout_ms / 2, cancel);
  if (!result) {
    return std::unexpected(
        fmt::format("MCP server `{}` from plugin `{}` failed to initialize: {}", name(), plugin(), result.error().text()));
  }
  (void)wire->notify("notifications/initialized", ordered_json::object());
  return std::make_shared<Session>(Session{std::move(wire), std::nullopt});
}

std::string McpServer::with_account(std::string failure, Wire& wire) const {
  if (const auto* stdio = std::get_if<plugin::McpTransport::Stdio>(&entry_.transport.kind);
      stdio != nullptr && !entry_.root.empty() && !relative_paths(*stdio).empty()) {
    failure += fmt::format("; it runs in {}", entry_.root);
  }
  const std::string told = wire.account();
  bool confined = false;
  {
    std::lock_guard lock(ran_mu_);
    confined = confined_;
  }
  // What the sandbox refused it is told, not left to be guessed; its own
  // words stay last, below.
  if (confined && options_.programs) {
    failure += "; " + options_.programs->failure_note(sandbox::OwnProgramKind::mcp_server, failure + "\n" + told);
  }
  if (!told.empty()) failure += "; " + told;
  return failure;
}

std::expected<std::shared_ptr<Session>, std::string> McpServer::start(const support::CancelToken& cancel) {
  std::shared_ptr<Wire> last;
  auto started = handshake(last, cancel);
  if (!started && last && !cancel.cancelled()) return std::unexpected(with_account(std::move(started.error()), *last));
  return started;
}

std::expected<std::shared_ptr<Session>, std::string> McpServer::handshake(std::shared_ptr<Wire>& last,
                                                                          const support::CancelToken& cancel) {
  auto wire = open();
  if (!wire) return std::unexpected(std::move(wire.error()));
  last = *wire;
  ordered_json params = {{"_meta", *meta(kModernVersion)}};
  auto found = (*wire)->request(kDiscover, std::move(params), options_.startup_timeout_ms / 2, cancel);
  auto by_era = [&](const std::vector<std::string>& offered) -> std::expected<std::shared_ptr<Session>, std::string> {
    switch (shared_era(offered)) {
      case Era::modern:
        return std::make_shared<Session>(Session{*wire, std::string(kModernVersion)});
      case Era::legacy:
        return initialize(*wire, cancel);
      case Era::none:
        break;
    }
    return std::unexpected(no_shared_version(offered));
  };
  if (found) {
    const ordered_json& r = **found;
    std::vector<std::string> offered;
    if (r.is_object()) {
      if (auto it = r.find("supportedVersions"); it != r.end()) {
        support::JsonValue list(*it);
        offered = versions_in(&list);
      }
    }
    return by_era(offered);
  }
  const RpcError& error = found.error();
  if (const auto* server = std::get_if<RpcError::Server>(&error.kind)) {
    if (server->code >= -32099 && server->code <= -32020) {
      std::vector<std::string> offered;
      if (server->data && (*server->data)->is_object()) {
        if (auto it = (*server->data)->find("supported"); it != (*server->data)->end()) {
          support::JsonValue list(*it);
          offered = versions_in(&list);
        }
      }
      if (offered.empty()) {
        return std::unexpected(fmt::format("MCP server `{}` from plugin `{}` refused a {} request: {}", name(), plugin(),
                                           kDiscover, server->message));
      }
      return by_era(offered);
    }
    return initialize(std::move(*wire), cancel);
  }
  if (closed_or_unsent(error)) {
    // Some servers end the connection on a method they do not know: start
    // again and speak the older handshake. The first wire goes afterwards.
    auto first = std::move(*wire);
    auto second = open();
    if (!second) return std::unexpected(std::move(second.error()));
    last = *second;
    auto session = initialize(std::move(*second), cancel);
    first.reset();
    return session;
  }
  return initialize(std::move(*wire), cancel);
}

std::expected<support::JsonValue, std::string> McpServer::request(const Session& session, std::string_view method,
                                                                  support::JsonValue params, std::uint64_t timeout_ms,
                                                                  const support::CancelToken& cancel) {
  if (session.version && params->is_object()) (*params)["_meta"] = *meta(*session.version);
  auto result = session.wire->request(method, std::move(params), timeout_ms, cancel);
  if (!result) return std::unexpected(result.error().text());
  return std::move(*result);
}

std::expected<std::vector<RemoteTool>, std::string> McpServer::list_tools(const support::CancelToken& cancel) {
  auto session = connect(cancel);
  if (!session) return std::unexpected(std::move(session.error()));
  // Every failure names the server: the front ends show it as it is.
  const auto unlisted = [this](std::string_view reason) {
    return std::unexpected(fmt::format("MCP server `{}` from plugin `{}` could not list its tools: {}", name(), plugin(), reason));
  };
  auto result = request(**session, "tools/list", ordered_json::object(), options_.startup_timeout_ms, cancel);
  if (!result) {
    if (cancel.cancelled()) return unlisted(result.error());
    return unlisted(with_account(std::move(result.error()), *(*session)->wire));
  }
  const ordered_json& r = **result;
  if (!r.is_object() || !r.contains("tools") || !r["tools"].is_array()) {
    return unlisted("`tools/list` did not return a `tools` array");
  }
  std::vector<RemoteTool> tools;
  for (const auto& entry : r["tools"]) {
    if (!entry.is_object()) continue;
    auto tool_name = entry.find("name");
    if (tool_name == entry.end() || !tool_name->is_string()) continue;
    RemoteTool tool{tool_name->get<std::string>(), {}, ordered_json::object()};
    if (auto d = entry.find("description"); d != entry.end() && d->is_string()) tool.description = d->get<std::string>();
    if (auto s = entry.find("inputSchema"); s != entry.end()) tool.input_schema = *s;
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::expected<support::JsonValue, std::string> McpServer::call_tool(const std::string& remote_name,
                                                                    support::JsonValue arguments, std::uint64_t timeout_ms,
                                                                    const support::CancelToken& cancel) {
  auto session = connect(cancel);
  if (!session) return std::unexpected(std::move(session.error()));
  ordered_json params = {{"name", remote_name}, {"arguments", std::move(*arguments)}};
  auto result = request(**session, "tools/call", std::move(params), timeout_ms, cancel);
  if (!result) return result;
  const ordered_json& r = **result;
  if (!r.is_object()) return result;
  if (auto type = r.find("resultType"); type != r.end() && type->is_string()) {
    const auto& t = type->get_ref<const std::string&>();
    if (t == "input_required") {
      return std::unexpected(fmt::format("MCP tool `{}` on server `{}` asked for more input, which vesk does not provide",
                                         remote_name, name()));
    }
    if (t != "complete") {
      return std::unexpected(fmt::format("MCP tool `{}` on server `{}` answered with `{}`, which vesk does not implement",
                                         remote_name, name(), t));
    }
  }
  return result;
}

}  // namespace vesk::mcp
