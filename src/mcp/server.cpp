#include "mcp/server.hpp"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/config_file.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/server_process.hpp"
#include "mcp/server_status.hpp"
#include "plugin/program_start.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace vesk::mcp {

using nlohmann::ordered_json;

namespace {

// The protocol's reserved namespace for `_meta` keys.
constexpr std::string_view kMetaPrefix = "io.modelcontextprotocol/";
constexpr std::string_view kDiscover = "server/discover";

ordered_json client_info() { return {{"name", kClientName}, {"version", kClientVersion}}; }

constexpr std::string_view kRaiseStartup = "raise `[plugins] mcp_startup_timeout_millis` if it needs longer to start";

bool closed_or_unsent(const RpcError& error) {
  return std::holds_alternative<RpcError::Closed>(error.kind) || std::holds_alternative<RpcError::Send>(error.kind);
}

// Whether nothing of the request reached the server: it was not sent, or
// the server ended without reading any of it.
bool never_sent(const RpcError& error) {
  const auto* send = std::get_if<RpcError::Send>(&error.kind);
  const auto* closed = std::get_if<RpcError::Closed>(&error.kind);
  return (send != nullptr && send->unsent) || (closed != nullptr && closed->unread);
}

// JSON-RPC leaves the codes from -32000 to -32099 to the implementation. A
// server that knows `server/discover` and will not go on with it (above all
// for want of a version in common) answers with a code from -32099 through
// -32020, and only that answer may name the versions it speaks, in
// `data.supported`. Any other error (-32601, "method not found", above all)
// comes from a server that does not know the exchange: it gets the older one.
bool refuses_discovery(std::int64_t code) { return code >= -32099 && code <= -32020; }

// The versions listed under `key` of `object`: none when it is not an object
// or holds no list there.
std::vector<std::string> listed_versions(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end()) return {};
  const support::JsonValue list(*it);
  return versions_in(&list);
}

// Where the answer to `server/discover` leads.
struct Discovery {
  enum class Next { choose_version, refused, initialize, initialize_afresh };
  Next next = Next::initialize;
  std::vector<std::string> offered;  // choose_version: the versions the server named
  std::string refusal;               // refused: the server's message
};

Discovery read_discovery(const RpcResult& answer) {
  using Next = Discovery::Next;
  if (answer) return {Next::choose_version, listed_versions(**answer, "supportedVersions"), {}};
  const RpcError& error = answer.error();
  if (const auto* server = std::get_if<RpcError::Server>(&error.kind)) {
    if (!refuses_discovery(server->code)) return {Next::initialize, {}, {}};
    auto offered = server->data ? listed_versions(**server->data, "supported") : std::vector<std::string>{};
    if (offered.empty()) return {Next::refused, {}, server->message};
    return {Next::choose_version, std::move(offered), {}};
  }
  // Some servers end the connection on a method they do not know.
  if (closed_or_unsent(error)) return {Next::initialize_afresh, {}, {}};
  // An unusable answer or none in time: the older handshake on the same wire.
  return {Next::initialize, {}, {}};
}

// The start-up time limit spans the whole handshake: `server/discover` has
// half of it and `initialize` the other half, so that a server that ignores
// the first request still has time for the second.
std::uint64_t handshake_step_ms(std::uint64_t startup_timeout_ms) { return startup_timeout_ms / 2; }

// A versioned session's params carry its `_meta` block, last unless the
// caller put one there already.
support::JsonValue with_meta(const Session& session, support::JsonValue params) {
  if (session.version && params->is_object()) (*params)["_meta"] = *meta(*session.version);
  return params;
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

std::optional<McpServer::Stale> McpServer::stale() const {
  plugin::FilePins ran;
  FileStamps stamps;
  {
    std::lock_guard lock(ran_mu_);
    if (!running_) return std::nullopt;
    ran = ran_;
    stamps = ran_stamps_;
  }
  // Asked at every call: a file whose stamp still holds is not read again.
  std::erase_if(ran, [&](const auto& pin) {
    const auto stamp = stamps.find(pin.first);
    return stamp != stamps.end() && stamp->second.holds(pin.first);
  });
  Stale out{plugin::changed_files(ran), true};
  if (out.files.empty()) return std::nullopt;
  if (options_.trust) {
    out.needs_trust = !plugin::untrusted_changes(entry_.pins, *options_.trust->current(), entry_.root,
                                                 plugin::executable_line(entry_))
                           .empty();
  }
  return out;
}

std::optional<std::string> McpServer::stale_note_once() {
  {
    std::lock_guard lock(ran_mu_);
    if (stale_told_ || !running_) return std::nullopt;
  }
  auto found = stale();
  if (!found) return std::nullopt;
  {
    std::lock_guard lock(ran_mu_);
    if (std::exchange(stale_told_, true)) return std::nullopt;
  }
  return stale_note(name(), plugin(), found->files, found->needs_trust);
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
  support::ProcessSpec spec = stdio_process(entry_, stdio);
  spec.stdin_mode = support::Stdio::pipe;
  spec.stdout_mode = support::Stdio::pipe;
  // Its last lines say why a server that failed did.
  spec.stderr_mode = support::Stdio::pipe;
  // A server that ignores the end of its input would outlive a killed vesk.
  spec.end_with_parent = true;
  // Stamped before the check reads them: a write after it moves the stamp.
  FileStamps stamps;
  for (const auto& [path, state] : entry_.pins) stamps.emplace(path, support::FileStamp::of(path));
  auto ready = plugin::ready_to_start(entry_, std::move(spec), {options_.trust, options_.programs});
  {
    std::lock_guard lock(ran_mu_);
    refused_ = !ready && ready.error().changed;
    if (ready) {
      ran_ = std::move(ready->checked);
      ran_stamps_ = std::move(stamps);
      confined_ = ready->placed.confined;
      confined_why_ = ready->placed.why;
    }
  }
  if (!ready) return unreachable(ready.error().reason);
  spec = std::move(ready->placed.spec);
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
  if (started && std::holds_alternative<plugin::McpTransport::Stdio>(entry_.transport.kind)) {
    std::lock_guard lock(ran_mu_);
    running_ = true;
  }
  return started;
}

std::expected<std::shared_ptr<Session>, McpServer::StartFailure> McpServer::initialize(
    std::shared_ptr<Wire> wire, std::uint64_t timeout_ms, bool heard, const support::CancelToken& cancel) {
  ordered_json params = {{"protocolVersion", kLegacyVersion}, {"capabilities", ordered_json::object()}, {"clientInfo", client_info()}};
  auto result = wire->request("initialize", std::move(params), timeout_ms, cancel);
  if (!result) {
    // A wait that ran out is the start-up time limit's, not a fault of what
    // the server said: the person can give it more.
    std::string text =
        std::holds_alternative<RpcError::TimedOut>(result.error().kind)
            ? (heard ? fmt::format("MCP server `{}` from plugin `{}` did not answer `initialize` within {}ms, half "
                                   "its start-up time limit of {}ms — {}",
                                   name(), plugin(), timeout_ms, options_.startup_timeout_ms, startup_advice())
                     : fmt::format("MCP server `{}` from plugin `{}` did not answer within its start-up time limit "
                                   "of {}ms — {}",
                                   name(), plugin(), options_.startup_timeout_ms, startup_advice()))
            : fmt::format("MCP server `{}` from plugin `{}` failed to initialize: {}", name(), plugin(),
                          result.error().text());
    return std::unexpected(StartFailure{std::move(text), std::move(wire)});
  }
  (void)wire->notify("notifications/initialized", ordered_json::object());
  return std::make_shared<Session>(Session{std::move(wire), std::nullopt});
}

sandbox::OwnProgramKind McpServer::program_kind() const {
  return entry_.plugin == kEditorPlugin ? sandbox::OwnProgramKind::editor_server : sandbox::OwnProgramKind::mcp_server;
}

std::string McpServer::startup_advice() const {
  {
    std::lock_guard lock(ran_mu_);
    if (!confined_ || !options_.programs) return std::string(kRaiseStartup);
  }
  if (options_.programs->note_context().network) return std::string(kRaiseStartup);
  // More time does not help a server that waits for a registry or an API
  // it cannot reach: the note that follows names the ways through.
  return "it may be waiting for the network, which it does not have inside the sandbox; raise `[plugins] "
         "mcp_startup_timeout_millis` only if it needs longer to start without it";
}

std::optional<std::string> McpServer::call_note(std::string_view said) const {
  std::optional<sandbox::ConfinementReason> why;
  {
    std::lock_guard lock(ran_mu_);
    if (!confined_ || !options_.programs) return std::nullopt;
    why = confined_why_;
  }
  return options_.programs->call_note(program_kind(), said, why ? &*why : nullptr);
}

std::string McpServer::with_account(std::string failure, Wire& wire) const {
  if (const auto* stdio = std::get_if<plugin::McpTransport::Stdio>(&entry_.transport.kind);
      stdio != nullptr && !entry_.root.empty() && may_name_relative_paths(*stdio)) {
    failure += fmt::format("; it runs in {}", entry_.root);
  }
  const std::string told = wire.account();
  bool confined = false;
  std::optional<sandbox::ConfinementReason> why;
  {
    std::lock_guard lock(ran_mu_);
    confined = confined_;
    why = confined_why_;
  }
  // What the sandbox refused it is told, not left to be guessed; its own
  // words stay last, below.
  if (confined && options_.programs) {
    failure += "; " + options_.programs->failure_note(program_kind(), failure + "\n" + told, why ? &*why : nullptr);
  }
  if (!told.empty()) failure += "; " + told;
  return failure;
}

std::expected<std::shared_ptr<Session>, std::string> McpServer::start(const support::CancelToken& cancel) {
  auto started = handshake(cancel);
  if (started) return std::move(*started);
  StartFailure& failure = started.error();
  if (failure.wire && !cancel.cancelled()) return std::unexpected(with_account(std::move(failure.text), *failure.wire));
  return std::unexpected(std::move(failure.text));
}

std::expected<std::shared_ptr<Session>, McpServer::StartFailure> McpServer::handshake(
    const support::CancelToken& cancel) {
  auto wire = open();
  if (!wire) return std::unexpected(StartFailure{std::move(wire.error()), nullptr});
  const std::uint64_t step_ms = handshake_step_ms(options_.startup_timeout_ms);
  ordered_json params = {{"_meta", *meta(kModernVersion)}};
  const RpcResult answer = (*wire)->request(kDiscover, std::move(params), step_ms, cancel);
  // Whether anything came back: an error or an unusable answer is one.
  const bool heard =
      answer || !(std::holds_alternative<RpcError::TimedOut>(answer.error().kind) || closed_or_unsent(answer.error()));
  const Discovery discovery = read_discovery(answer);
  switch (discovery.next) {
    case Discovery::Next::choose_version:
      break;
    case Discovery::Next::refused:
      return std::unexpected(StartFailure{fmt::format("MCP server `{}` from plugin `{}` refused a {} request: {}",
                                                      name(), plugin(), kDiscover, discovery.refusal),
                                          *wire});
    case Discovery::Next::initialize:
      return initialize(*wire, step_ms, heard, cancel);
    case Discovery::Next::initialize_afresh: {
      // A new process for the older handshake; the first wire goes when
      // this one's handshake has ended, whatever its outcome.
      auto second = open();
      if (!second) return std::unexpected(StartFailure{std::move(second.error()), *wire});
      return initialize(std::move(*second), step_ms, heard, cancel);
    }
  }
  switch (shared_era(discovery.offered)) {
    case Era::modern:
      return std::make_shared<Session>(Session{*wire, std::string(kModernVersion)});
    case Era::legacy:
      return initialize(*wire, step_ms, heard, cancel);
    case Era::none:
      break;
  }
  return std::unexpected(StartFailure{no_shared_version(discovery.offered), *wire});
}

std::expected<support::JsonValue, std::string> McpServer::request(const Session& session, std::string_view method,
                                                                  support::JsonValue params, std::uint64_t timeout_ms,
                                                                  const support::CancelToken& cancel) {
  auto result = session.wire->request(method, with_meta(session, std::move(params)), timeout_ms, cancel);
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
  auto result = (*session)->wire->request("tools/list", with_meta(**session, ordered_json::object()),
                                          options_.startup_timeout_ms, cancel);
  if (!result) {
    std::string reason = result.error().text();
    if (cancel.cancelled()) return unlisted(reason);
    // The listing is still the server's start, and within the same limit.
    if (std::holds_alternative<RpcError::TimedOut>(result.error().kind))
      reason += fmt::format(" — {}", startup_advice());
    return unlisted(with_account(std::move(reason), *(*session)->wire));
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

std::optional<std::string> McpServer::replaced_under(const Session& session) {
  {
    std::lock_guard lock(ran_mu_);
    if (!confined_) return std::nullopt;
  }
  // The launcher's own line on the run's standard error.
  constexpr std::string_view kLead = "vesk: sandbox: ";
  constexpr std::string_view kReplaced = " was replaced outside the sandbox";
  const std::string told = session.wire->account();
  for (std::size_t at = told.find(kLead); at != std::string::npos; at = told.find(kLead, at + 1)) {
    const std::size_t from = at + kLead.size();
    const std::size_t end = told.find(kReplaced, from);
    if (end == std::string::npos) break;
    const std::string_view path(told.data() + from, end - from);
    if (!path.empty() && path.find_first_of(";\n") == std::string_view::npos) return std::string(path);
  }
  return std::nullopt;
}

bool McpServer::forget(const std::shared_ptr<Session>& session) {
  std::lock_guard guard(connect_mu_);
  if (!outcome_ || !*outcome_ || **outcome_ != session) return false;
  outcome_.reset();
  return true;
}

namespace {

// What the person hears of a server the sandbox stopped because `replaced`
// was replaced from outside, and what the model hears of a call it cut short.
std::string stopped_under_call(std::string_view server, std::string_view plugin, std::string_view tool,
                               std::string_view replaced) {
  return fmt::format(
      "MCP server `{}` from plugin `{}` was stopped by the sandbox because {} was replaced outside the sandbox; its "
      "call of `{}` was cut short and may have done its work; the server starts anew for the next call",
      server, plugin, replaced, tool);
}

std::string cut_short(std::string_view server, std::string_view tool, std::string_view replaced) {
  return fmt::format(
      "MCP tool `{}` on server `{}` was cut short: the sandbox stopped the server because {} was replaced outside the "
      "sandbox. The call may have done some or all of its work; vesk did not send it again. The server starts anew "
      "for the next call.",
      tool, server, replaced);
}

std::string started_again(std::string_view server, std::string_view plugin, std::string_view replaced) {
  return fmt::format(
      "MCP server `{}` from plugin `{}` was started again: the sandbox had stopped it because {} was replaced outside "
      "the sandbox",
      server, plugin, replaced);
}

}  // namespace

std::expected<support::JsonValue, std::string> McpServer::call_tool(const std::string& remote_name,
                                                                    support::JsonValue arguments,
                                                                    std::uint64_t timeout_ms,
                                                                    const support::CancelToken& cancel,
                                                                    const std::function<void(std::string)>& tell_person,
                                                                    std::vector<std::string>* said_meanwhile) {
  auto session = connect(cancel);
  if (!session) return std::unexpected(std::move(session.error()));
  const ordered_json params = {{"name", remote_name}, {"arguments", std::move(*arguments)}};
  const auto send = [&] {
    const std::uint64_t mark = (*session)->wire->errors_mark();
    auto answer = (*session)->wire->request("tools/call", with_meta(**session, params), timeout_ms, cancel);
    if (said_meanwhile) *said_meanwhile = (*session)->wire->errors_after(mark);
    return answer;
  };
  auto sent = send();
  // Stopped so that a protected file stays protected, not for a fault of
  // its own: started anew, its mounts made afresh for the file as it is.
  const auto replaced =
      !sent && closed_or_unsent(sent.error()) && !cancel.cancelled() ? replaced_under(**session) : std::nullopt;
  if (replaced) {
    // Told once for each stop, by the caller that saw it first.
    const bool tell = forget(*session) && tell_person;
    // A call the server may have begun is never sent again: a tool that
    // appends or sends something would do it twice. The next call starts
    // the server.
    if (!never_sent(sent.error())) {
      if (tell) tell_person(stopped_under_call(name(), plugin(), remote_name, *replaced));
      return std::unexpected(cut_short(name(), remote_name, *replaced));
    }
    session = connect(cancel);
    if (!session) return std::unexpected(std::move(session.error()));
    if (tell) tell_person(started_again(name(), plugin(), *replaced));
    sent = send();
  }
  if (!sent) return std::unexpected(sent.error().text());
  return completed_call(remote_name, std::move(*sent));
}

std::expected<support::JsonValue, std::string> McpServer::completed_call(const std::string& remote_name,
                                                                         support::JsonValue result) const {
  const ordered_json& r = *result;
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
