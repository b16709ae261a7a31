/*
 * Builds the JSON bodies the protocol sends: configuration options, text blocks, session updates,
 * permission choices, sign-in methods, session listings, message ids, stop-reason words and the
 * initialize answer. ordered_json keeps keys in insertion order. Protocol versions 1 and 2 differ
 * only in the sign-in method's "type" field and in how initialize lists capabilities.
 */
#include "acp/shapes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vesk::acp {

namespace {

// Any id not named here, including an unknown one, falls into "model".
std::string_view category_of(std::string_view id) {
  if (id == "session_mode" || id == "sandbox_mode" || id == "approval_policy") return "mode";
  if (id == "reasoning_effort") return "thought_level";
  return "model";
}

constexpr const char* kAgentName = "vesk";
constexpr const char* kAgentVersion = "0.1.37";

}  // namespace

// The version argument is unused, so both versions get identical option objects.
Json rendered(Version, const std::vector<Choice>& options) {
  // Both versions carry the same select option shape.
  Json out = Json::array();
  for (const auto& option : options) {
    Json values = Json::array();
    for (const auto& value : option.choices) values.push_back({{"value", value.id}, {"name", value.label}});
    out.push_back({{"id", option.id},
                   {"name", option.name},
                   {"category", category_of(option.id)},
                   {"type", "select"},
                   {"currentValue", option.current},
                   {"options", std::move(values)}});
  }
  return out;
}

Json text_block(std::string_view text) { return {{"type", "text"}, {"text", text}}; }

Json session_update(std::string_view session_id, Json update) {
  return {{"sessionId", session_id}, {"update", std::move(update)}};
}

Json permission_options() {
  return Json::array({{{"optionId", "allow"}, {"name", "Allow once"}, {"kind", "allow_once"}},
                      {{"optionId", "allow-always"}, {"name", "Allow for the rest of this session"}, {"kind", "allow_always"}},
                      {{"optionId", "deny"}, {"name", "Deny"}, {"kind", "reject_once"}}});
}

// "signedIn" is always present; "description" and "credentialSource" appear only when the
// descriptor carries them. Version 2 alone adds "type": "agent".
Json auth_methods(Version version, SessionFactory& factory) {
  Json out = Json::array();
  for (const auto& descriptor : factory.auth_methods()) {
    Json method = Json::object();
    if (version == Version::v2) method["type"] = "agent";
    method["id"] = descriptor.id;
    method["name"] = descriptor.name;
    if (descriptor.description) method["description"] = *descriptor.description;
    Json meta = {{"signedIn", descriptor.signed_in}};
    if (descriptor.detail) meta["credentialSource"] = *descriptor.detail;
    method["_meta"] = std::move(meta);
    out.push_back(std::move(method));
  }
  return out;
}

Json listed_session(const SessionListing& listing) {
  return {{"sessionId", listing.id}, {"cwd", listing.cwd}, {"title", listing.title}, {"updatedAt", listing.updated_at}};
}

// A counter of 7 with kind "agent" gives "7-agent".
std::string message_id(std::uint64_t counter, std::string_view kind) { return fmt::format("{}-{}", counter, kind); }

std::string_view stop_reason_word(const protocol::StopReason& reason) {
  switch (reason.kind) {
    case protocol::StopReason::MaxTokens:
      return "max_tokens";
    case protocol::StopReason::Cancelled:
      return "cancelled";
    case protocol::StopReason::Refusal:
      return "refusal";
    case protocol::StopReason::EndTurn:
    // ToolUse maps to the same word as EndTurn; the switch has no default, so both fall out to
    // "end_turn".
    case protocol::StopReason::ToolUse:
      break;
  }
  return "end_turn";
}

Json initialize_answer(Version version, SessionFactory& factory) {
  Json out = Json::object();
  // The enum's underlying value, 1 or 2, is sent as the protocol version number.
  out["protocolVersion"] = static_cast<int>(version);
  out["agentInfo"] = {{"name", kAgentName}, {"version", kAgentVersion}};
  if (version == Version::v1) {
    out["agentCapabilities"] = {
        {"loadSession", true},
        {"promptCapabilities", {{"image", false}, {"audio", false}, {"embeddedContext", false}}},
        {"mcpCapabilities", {{"http", true}, {"sse", true}}},
        {"sessionCapabilities", {{"list", Json::object()}, {"resume", Json::object()}}}};
  } else {
    out["capabilities"] = {{"session", {{"mcp", {{"stdio", Json::object()}, {"http", Json::object()}}}}}};
  }
  out["authMethods"] = auth_methods(version, factory);
  out["_meta"] = mcp_policy_meta(factory);
  return out;
}

}  // namespace vesk::acp
