/*
 * Folds a provider's streamed chunks into one assistant message, and reads messages back.
 * MessageAssembler::apply gathers text, thinking, the thinking signature, tool calls and usage as
 * chunks arrive, and finish builds the message from that state afterwards. tool_calls pulls the
 * calls out of a finished message. escape_evidence searches a history backwards for the newest
 * bash call that has a result, and renders the command with the tail of its output. Two local
 * helpers parse streamed argument text and cut text down to its last characters, counting UTF-8
 * characters.
 */
#include "core/assembly.hpp"

#include <nlohmann/json.hpp>

#include "support/utf8.hpp"

namespace vesk::core {

using provider_api::StreamChunk;

// Chunks are tested one kind at a time. A kind that matches none of these, such as Done, falls
// through to return false and changes no state.
bool MessageAssembler::apply(const StreamChunk& chunk) {
  if (auto* c = chunk.get_if<StreamChunk::TextDelta>()) {
    text_ += c->text;
    return !c->text.empty();
  }
  if (auto* c = chunk.get_if<StreamChunk::ThinkingDelta>()) {
    thinking_ += c->text;
    return !c->text.empty();
  }
  if (auto* c = chunk.get_if<StreamChunk::ThinkingSignature>()) {
    // A later signature replaces an earlier one, so only the last one reaches the thinking block.
    signature_ = c->signature;
    return false;
  }
  if (auto* c = chunk.get_if<StreamChunk::ToolCallStart>()) {
    calls_.push_back(PendingToolCall{c->id, c->name, {}, false});
    return false;
  }
  if (auto* c = chunk.get_if<StreamChunk::ToolCallArgsDelta>()) {
    // Deltas and ends go to the first pending call with the same id. A delta or end whose id
    // matches no call is dropped without notice.
    for (auto& call : calls_) {
      if (call.id == c->id) {
        call.arguments += c->delta;
        break;
      }
    }
    return false;
  }
  if (auto* c = chunk.get_if<StreamChunk::ToolCallEnd>()) {
    for (auto& call : calls_) {
      if (call.id == c->id) {
        call.ended = true;
        break;
      }
    }
    return false;
  }
  // Hosted tool use changes no state, but it counts as something the person saw.
  if (chunk.get_if<StreamChunk::HostedToolUse>()) return true;
  if (auto* c = chunk.get_if<StreamChunk::Usage>()) usage_ = c->usage;
  return false;
}

namespace {

support::JsonValue parse_arguments(const std::string& text) {
  // Blank argument text, as when a call streams no deltas, becomes an empty object. Parsing uses
  // the non-throwing form, so malformed text comes back discarded and is wrapped as a JSON string
  // that holds the raw text.
  if (support::utf8::trim_white_space(text).empty()) return nlohmann::ordered_json::object();
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return nlohmann::ordered_json(text);
  return parsed;
}

}  // namespace

protocol::Message MessageAssembler::finish() const {
  protocol::Message message;
  message.role = protocol::Role::assistant;
  if (!thinking_.empty()) message.content.emplace_back(protocol::ContentBlock::Thinking{thinking_, signature_});
  if (!text_.empty()) message.content.push_back(protocol::ContentBlock::text(text_));
  for (const auto& call : calls_) {
    message.content.emplace_back(protocol::ToolCall{call.id, call.name, parse_arguments(call.arguments)});
  }
  return message;
}

std::vector<protocol::ToolCall> tool_calls(const protocol::Message& message) {
  std::vector<protocol::ToolCall> out;
  for (const auto& block : message.content) {
    if (auto* call = block.get_if<protocol::ToolCall>()) out.push_back(*call);
  }
  return out;
}

namespace {

const protocol::ToolResult* find_result(const std::vector<protocol::Message>& history, std::size_t after,
                                        const protocol::ToolCallId& id) {
  for (std::size_t m = after + 1; m < history.size(); ++m) {
    for (const auto& block : history[m].content) {
      if (auto* result = block.get_if<protocol::ToolResult>(); result && result->id == id) return result;
    }
  }
  return nullptr;
}

std::string last_chars(const std::string& text, std::size_t keep) {
  std::size_t count = support::utf8::count_chars(text);
  // Text of keep characters or fewer comes back whole. Otherwise the loop steps over count - keep
  // characters, and a byte that does not decode counts as one character. For example, 2005
  // characters with keep 2000 skips 5 and returns the rest.
  if (count < keep) return text;
  std::size_t skip = count - keep;
  std::size_t pos = 0;
  while (skip > 0 && pos < text.size()) {
    auto decoded = support::utf8::decode_at(text, pos);
    pos += decoded ? decoded->length : 1;
    --skip;
  }
  return text.substr(pos);
}

}  // namespace

std::optional<std::string> escape_evidence(const std::vector<protocol::Message>& history) {
  if (history.size() < 2) return std::nullopt;
  // m starts at size - 2, so the newest message is never searched. Blocks are scanned from last to
  // first, so the newest bash call that has a result wins, and calls with no result are passed
  // over.
  for (std::size_t m = history.size() - 1; m-- > 0;) {
    const auto& content = history[m].content;
    for (std::size_t b = content.size(); b-- > 0;) {
      auto* call = content[b].get_if<protocol::ToolCall>();
      if (!call || call->name != "bash") continue;
      const protocol::ToolResult* result = find_result(history, m, call->id);
      if (!result) continue;
      std::string output;
      bool first = true;
      for (const auto& block : result->content) {
        if (auto* text = block.get_if<protocol::ContentBlock::Text>()) {
          // The result's text blocks are joined with newlines, and blocks of other kinds are left
          // out.
          if (!first) output += '\n';
          output += text->text;
          first = false;
        }
      }
      std::string command;
      const auto& args = *call->arguments;
      // A command that is missing or not a string leaves command empty instead of failing.
      if (args.is_object() && args.contains("command") && args["command"].is_string()) {
        command = args["command"].get<std::string>();
      }
      return "command: " + command + "\noutput:\n" + last_chars(output, 2000);
    }
  }
  return std::nullopt;
}

}  // namespace vesk::core
