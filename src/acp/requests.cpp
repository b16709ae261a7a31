/*
 * Turns the `params` node of each client request into the plain structs the handlers use. Each
 * public reader gives `json::read_record` a list of fields, using lambdas for members that need
 * more than a plain read (the MCP server list, prompt blocks, the config value, `_meta`). It then
 * turns a `ReadError` into the failure text of `Parsed` through `failed`. MCP servers are read
 * according to the protocol version: stdio is the default, http is always accepted, and sse only
 * under version 1. Under version 2 an unknown kind is logged and dropped instead of refused.
 */
#include "acp/requests.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "support/json_reader.hpp"
#include "support/logging.hpp"

namespace vesk::acp {

namespace json = support::json;
using json::Node;

namespace {

// With a path P and a message M the text is "P: M". An empty path leaves the bare message, as in
// the test's "missing field `prompt`".
std::unexpected<std::string> failed(const json::ReadError& error) {
  if (error.path.empty()) return std::unexpected(error.message);
  return std::unexpected(fmt::format("{}: {}", error.path, error.message));
}

// A pair given as {"name": …, "value": …}.
json::Read<void> read_pair(const Node& node, NameValue& out) {
  // Both members are required; `name` fills `out.first` and `value` fills `out.second`.
  return json::read_record(node, {.expecting = "struct NameValue"},
                           {json::required("name", out.first), json::required("value", out.second)});
}

// `out` is cleared first, so it holds only this array's pairs. Each element is emplaced before it
// is read, so `read_pair` fills it in place, and a failure at element i comes back with index i
// added to its path.
json::Read<void> read_pairs(const Node& node, std::vector<NameValue>& out) {
  if (!node.is_array()) return std::unexpected(json::invalid_type(node, "a sequence"));
  out.clear();
  for (std::size_t i = 0; i < node.size(); ++i) {
    if (auto r = read_pair(node[i], out.emplace_back()); !r) return std::unexpected(json::at_index(std::move(r.error()), i));
  }
  return {};
}

// One server, or none for a kind the version skips.
json::Read<std::optional<ClientMcpServer>> read_server(Version version, const Node& node) {
  // The kind is read by hand before `read_record`, because the kind decides which members are
  // required.
  if (!node.is_object()) return std::unexpected(json::invalid_type(node, "struct McpServer"));
  // A server with no `type` member is a stdio one, like the first server in the test.
  std::string kind = "stdio";
  if (const Node* type = node.find("type"); type != nullptr) {
    if (!type->is_string()) return std::unexpected(json::invalid_type(*type, "a string"));
    kind = type->as_string();
  }
  // `type` was already consumed above, so the shape lists it as also known.
  static constexpr std::array<std::string_view, 1> kTypeKey = {"type"};
  const json::Shape shape{.expecting = "struct McpServer", .also_known = kTypeKey};
  ClientMcpServer server;
  if (kind == "stdio") {
    ClientMcpServer::Stdio stdio;
    // The lambda lets `defaulted` hand the `env` array to `read_pairs`, which writes straight into
    // `stdio.env`.
    auto env = [&](const Node& n) { return read_pairs(n, stdio.env); };
    auto r = json::read_record(node, shape,
                               {json::required("name", server.name), json::required("command", stdio.command),
                                json::defaulted("args", stdio.args), json::defaulted("env", env)});
    if (!r) return std::unexpected(std::move(r.error()));
    server.transport = std::move(stdio);
    return server;
  }
  // `sse` is accepted only under version 1. Under version 2 it falls through to the warning below,
  // which is how the test's second server is dropped.
  if (kind == "http" || (kind == "sse" && version == Version::v1)) {
    std::string url;
    std::vector<NameValue> headers;
    auto read_headers = [&](const Node& n) { return read_pairs(n, headers); };
    auto r = json::read_record(node, shape,
                               {json::required("name", server.name), json::required("url", url),
                                json::defaulted("headers", read_headers)});
    if (!r) return std::unexpected(std::move(r.error()));
    // The members read are the same for both kinds; only the variant alternative stored differs.
    if (kind == "http") {
      server.transport = ClientMcpServer::Http{std::move(url), std::move(headers)};
    } else {
      server.transport = ClientMcpServer::Sse{std::move(url), std::move(headers)};
    }
    return server;
  }
  // Under version 1 an unknown kind fails the whole request and lists the three known kinds. Under
  // version 2 it is only skipped.
  if (version == Version::v1) {
    static constexpr std::array<std::string_view, 3> kKinds = {"stdio", "http", "sse"};
    return std::unexpected(json::unknown_variant(kind, kKinds));
  }
  // Only the name and the kind: the rest may hold secrets.
  std::string name;
  // The name is read leniently here: if it is missing or not a string, the warning shows an empty
  // name.
  if (const Node* n = node.find("name"); n != nullptr && n->is_string()) name = n->as_string();
  support::logging::logger("vesk_acp")
      ->warn("ignoring an MCP server with an unsupported transport other=\"{}\" kind=\"{}\"", name, kind);
  // An empty optional tells `read_servers` to skip this entry without failing.
  return std::optional<ClientMcpServer>();
}

// Skipped entries leave no gap, so under version 2 an index in `out` can differ from the index in
// the array. Errors still carry the array index.
json::Read<void> read_servers(Version version, const Node& node, std::vector<ClientMcpServer>& out) {
  if (!node.is_array()) return std::unexpected(json::invalid_type(node, "a sequence"));
  out.clear();
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto server = read_server(version, node[i]);
    if (!server) return std::unexpected(json::at_index(std::move(server.error()), i));
    if (*server) out.push_back(std::move(**server));
  }
  return {};
}

// The texts of the text blocks, joined with line feeds; other blocks are passed over.
json::Read<void> read_prompt_text(const Node& node, std::string& out) {
  // Every block must be an object with a `type` member. Blocks whose `type` is not the string
  // "text" are skipped without further checks.
  if (!node.is_array()) return std::unexpected(json::invalid_type(node, "a sequence"));
  out.clear();
  bool first = true;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const Node& block = node[i];
    if (!block.is_object()) return std::unexpected(json::at_index(json::invalid_type(block, "struct ContentBlock"), i));
    const Node* type = block.find("type");
    if (type == nullptr) return std::unexpected(json::at_index(json::missing_field("type"), i));
    if (!type->is_string() || type->as_string() != "text") continue;
    std::string text;
    static constexpr std::array<std::string_view, 1> kTypeKey = {"type"};
    auto r = json::read_record(block, {.expecting = "struct TextContent", .also_known = kTypeKey},
                               {json::required("text", text)});
    if (!r) return std::unexpected(json::at_index(std::move(r.error()), i));
    // A line feed goes only between texts, so "a" followed by "" gives "a\n", and an array with no
    // text blocks gives "".
    if (!first) out.push_back('\n');
    out += text;
    first = false;
  }
  return {};
}

}  // namespace

// `protocolVersion` is read as a raw node, so any JSON type gets past `read_record`. Only unsigned
// numbers are then accepted: 1 gives v1, and 2 or more gives v2 (3 → v2). Anything else, such as 0
// or the string "1", fails with its JSON text in the message.
Parsed<Version> requested_version(const Node& params) {
  Node version;
  auto r = json::read_record(params, {.expecting = "struct InitializeRequest"},
                             {json::required("protocolVersion", version)});
  if (!r) return failed(r.error());
  if (version.kind() == Node::Kind::number_unsigned) {
    if (version.as_unsigned() >= 2) return Version::v2;
    if (version.as_unsigned() == 1) return Version::v1;
  }
  return std::unexpected(
      fmt::format("unsupported protocol version {}; this agent speaks versions 1 and 2", version.to_ordered().dump()));
}

// At each step the current node must be an object that holds the next key. Null params, a missing
// key or a non-object `session` end the walk with false.
bool presents_notices(const Node& params) {
  const Node* at = &params;
  for (const std::string_view key : {"clientCapabilities", "session", "notices"}) {
    if (!at->is_object() || (at = at->find(key)) == nullptr) return false;
  }
  return at->is_object();
}

// `_meta` is kept only when it is an object; any other type is ignored without error.
Parsed<AuthenticateParams> read_authenticate(const Node& params) {
  AuthenticateParams out;
  auto meta = [&](const Node& n) -> json::Read<void> {
    if (n.is_object()) out.meta = n.to_ordered();
    return {};
  };
  auto r = json::read_record(params, {.expecting = "struct AuthenticateRequest"},
                             {json::required("methodId", out.method_id), json::defaulted("_meta", meta)});
  if (!r) return failed(r.error());
  return out;
}

// `with_session` selects the load/resume shape, with `sessionId` and `replayFrom`. The session/new
// shape reads only `cwd` and `mcpServers`, so `session_id` stays empty.
Parsed<OpenParams> read_open(Version version, const Node& params, bool with_session) {
  OpenParams out;
  auto servers = [&](const Node& n) { return read_servers(version, n, out.mcp_servers); };
  // Only the presence of `replayFrom` is recorded; its value is not read.
  auto replay = [&](const Node&) -> json::Read<void> {
    out.replay_from = true;
    return {};
  };
  json::Read<void> r;
  if (with_session) {
    r = json::read_record(params, {.expecting = "struct SessionRequest"},
                          {json::required("sessionId", out.session_id), json::required("cwd", out.cwd),
                           json::defaulted("mcpServers", servers), json::defaulted("replayFrom", replay)});
  } else {
    r = json::read_record(params, {.expecting = "struct NewSessionRequest"},
                          {json::required("cwd", out.cwd), json::defaulted("mcpServers", servers)});
  }
  if (!r) return failed(r.error());
  // Under version 1, `replayFrom` is never reported, even when the client sent it.
  if (version == Version::v1) out.replay_from = false;
  return out;
}

Parsed<ListParams> read_list(const Node& params) {
  ListParams out;
  // Null params are allowed and give a `ListParams` with no `cwd`.
  if (params.is_null()) return out;
  auto r = json::read_record(params, {.expecting = "struct ListSessionsRequest"}, {json::optional("cwd", out.cwd)});
  if (!r) return failed(r.error());
  return out;
}

Parsed<PromptParams> read_prompt(const Node& params) {
  PromptParams out;
  auto text = [&](const Node& n) { return read_prompt_text(n, out.text); };
  auto r = json::read_record(params, {.expecting = "struct PromptRequest"},
                             {json::required("sessionId", out.session_id), json::required("prompt", text)});
  if (!r) return failed(r.error());
  return out;
}

Parsed<SessionParams> read_session(const Node& params) {
  SessionParams out;
  auto r = json::read_record(params, {.expecting = "struct CancelNotification"},
                             {json::required("sessionId", out.session_id)});
  if (!r) return failed(r.error());
  return out;
}

Parsed<ConfigParams> read_config(const Node& params) {
  ConfigParams out;
  // A missing value, like a boolean one, is left to `apply`, which names what it lacks.
  auto value = [&](const Node& n) -> json::Read<void> {
    // A boolean value is accepted and leaves `out.value` empty. Any other value is read into text
    // by `json::read_json`; the test shows the string "a" coming out as "a".
    if (n.is_boolean()) return {};
    std::string text;
    if (auto r = json::read_json(n, text); !r) return r;
    out.value = std::move(text);
    return {};
  };
  auto r = json::read_record(params, {.expecting = "struct SetSessionConfigOptionRequest"},
                             {json::required("sessionId", out.session_id), json::required("configId", out.config_id),
                              json::optional("value", value)});
  if (!r) return failed(r.error());
  return out;
}

}  // namespace vesk::acp
