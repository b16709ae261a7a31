// The members the handlers read from the client's requests, read strictly
// (duplicate members refused, wrong types named) and leniently (unknown
// members and `_meta` ignored). A failure's text becomes the data of the
// -32602 answer.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/session_factory.hpp"
#include "acp/shapes.hpp"
#include "support/json_node.hpp"
#include "support/json_value.hpp"

namespace vesk::acp {

template <class T>
using Parsed = std::expected<T, std::string>;

// The version a client asked for: 1, or 2 for anything from 2 on.
Parsed<Version> requested_version(const support::json::Node& params);

struct AuthenticateParams {
  std::string method_id;
  std::optional<support::JsonValue> meta;  // the request's `_meta` object
};
struct OpenParams {  // session/new, session/load, session/resume
  std::string session_id;  // empty for session/new
  std::string cwd;
  std::vector<ClientMcpServer> mcp_servers;
  bool replay_from = false;  // version 2's `replayFrom` was present
};
struct ListParams {
  std::optional<std::string> cwd;
};
struct PromptParams {
  std::string session_id;
  std::string text;  // the prompt's text blocks joined with "\n"
};
struct SessionParams {  // session/cancel
  std::string session_id;
};
struct ConfigParams {
  std::string session_id;
  std::string config_id;
  std::optional<std::string> value;  // none for a boolean value, a null one or none at all
};

// Whether an `initialize` says the client presents the protocol's notices
// (`clientCapabilities.session.notices` is an object). Anything else,
// malformed included, says it does not.
bool presents_notices(const support::json::Node& params);
Parsed<AuthenticateParams> read_authenticate(const support::json::Node& params);
// `with_session`: the request names a stored session (load, resume).
Parsed<OpenParams> read_open(Version version, const support::json::Node& params, bool with_session);
Parsed<ListParams> read_list(const support::json::Node& params);
Parsed<PromptParams> read_prompt(const support::json::Node& params);
Parsed<SessionParams> read_session(const support::json::Node& params);
Parsed<ConfigParams> read_config(const support::json::Node& params);

}  // namespace vesk::acp
