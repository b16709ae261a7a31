// Builds vendor-shaped event streams for the scripted server from a short
// description of a model reply: text, reasoning, tool calls whose arguments
// come in fragments, usage and the stop reason, in the event shapes of the
// Chat Completions, Messages and Responses formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tests/support/scripted_server.hpp"

namespace vesk::test_support {

struct TextPart {
  std::vector<std::string> deltas;
};
struct ReasoningPart {
  std::vector<std::string> deltas;
  std::string signature;  // Messages only: sent as a signature delta when not empty
};
struct ToolCallPart {
  std::string id;
  std::string name;
  std::vector<std::string> argument_fragments;
  // Responses only: no argument deltas; the arguments appear only in the
  // finished function_call item.
  bool arguments_only_in_done_item = false;
};
struct RefusalPart {  // Responses: refusal deltas; Chat Completions: "refusal" deltas; Messages: nothing
  std::vector<std::string> deltas;
};
struct WebSearchPart {  // Responses only: a finished web_search_call item
  std::optional<std::string> query;
};
using ReplyPart = std::variant<TextPart, ReasoningPart, ToolCallPart, RefusalPart, WebSearchPart>;

enum class ReplyStop { end_turn, tool_use, max_tokens, refusal, cancelled };

// Token counts as the vendor reports them (each format's decoder folds them
// its own way). cache_creation is used by Messages only, reasoning by Chat
// Completions and Responses only.
struct WireTokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t cache_creation = 0;
};

struct ModelReply {
  std::vector<ReplyPart> parts;
  std::optional<WireTokens> usage;
  ReplyStop stop = ReplyStop::end_turn;
  // Sent instead of the usual word for `stop`: the finish_reason (Chat
  // Completions), the stop_reason (Messages) or the incomplete reason (Responses).
  std::optional<std::string> stop_word;
  // False: the stream just ends after the parts, without finish_reason, usage
  // or terminal event.
  bool finished = true;
  std::string model = "test-model";
};

// Helpers for the common parts.
inline ReplyPart text(std::vector<std::string> deltas) { return TextPart{std::move(deltas)}; }
inline ReplyPart reasoning(std::vector<std::string> deltas, std::string signature = {}) {
  return ReasoningPart{std::move(deltas), std::move(signature)};
}
inline ReplyPart tool_call(std::string id, std::string name, std::vector<std::string> fragments) {
  return ToolCallPart{std::move(id), std::move(name), std::move(fragments), false};
}

// Each element is one complete event ("data: …\n\n", with an "event:" line
// where the vendor sends one). Throws std::invalid_argument for a stop reason
// the format cannot express (Messages and Responses: cancelled; Responses:
// refusal without a RefusalPart).
std::vector<std::string> chat_completions_events(const ModelReply& reply);
std::vector<std::string> messages_events(const ModelReply& reply);
std::vector<std::string> responses_events(const ModelReply& reply);

// The same as a 200 event-stream response, one chunk per event.
ScriptedResponse chat_completions_stream(const ModelReply& reply);
ScriptedResponse messages_stream(const ModelReply& reply);
ScriptedResponse responses_stream(const ModelReply& reply);
// One of the three by the format's configuration word: "chat_completions",
// "messages", anything else the Responses format.
ScriptedResponse stream_in(std::string_view format, const ModelReply& reply);

// In-stream failures.
std::string messages_error_event(const std::string& type, const std::string& message);
std::string responses_failed_event(const std::string& message);
std::string responses_error_event(const std::string& message);
// A frame that is not JSON, for undecodable-frame cases.
std::string malformed_event();

}  // namespace vesk::test_support
