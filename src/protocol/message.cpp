/*
 * Implements Message's accessors over its content blocks, the saturating sum of Usage, and the
 * debug names of StopReason and ToolStatus. `text`, `take_text` and `tool_calls` each walk the
 * blocks in order and pick out one alternative. `tool_calls` returns pointers into the message's
 * own blocks, and a change to `content` can leave them dangling.
 */
#include "protocol/message.hpp"

#include <limits>

#include "support/json_node.hpp"

namespace vesk::protocol {

std::string Message::text() const {
  std::string out;
  for (const ContentBlock& block : content) {
    if (const auto* text = block.get_if<ContentBlock::Text>()) out += text->text;
  }
  return out;
}

std::string Message::take_text() {
  std::string out;
  bool first = true;
  for (ContentBlock& block : content) {
    auto* text = block.get_if<ContentBlock::Text>();
    if (!text) continue;
    // The first text is moved out whole to avoid a copy, and later texts are appended to it.
    if (first) {
      out = std::move(text->text);
      first = false;
    } else {
      out += text->text;
    }
    // The string is reset explicitly because a moved-from string's contents are unspecified, and
    // the header promises empty blocks.
    text->text = std::string();
  }
  return out;
}

std::vector<const ToolCall*> Message::tool_calls() const {
  std::vector<const ToolCall*> calls;
  for (const ContentBlock& block : content) {
    if (const auto* call = block.get_if<ToolCall>()) calls.push_back(call);
  }
  return calls;
}

Message Message::of_text(Role role, std::string text) {
  Message message{.role = role, .content = {}};
  message.content.push_back(ContentBlock::text(std::move(text)));
  return message;
}

Usage& Usage::operator+=(const Usage& other) {
  auto add = [](std::uint64_t& a, std::uint64_t b) {
    // Testing `b > max - a` before adding means the sum never wraps. For example, with a = max - 1
    // and b = 5 the field becomes max.
    a = b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
  };
  add(input_tokens, other.input_tokens);
  add(output_tokens, other.output_tokens);
  add(cached_input_tokens, other.cached_input_tokens);
  add(reasoning_tokens, other.reasoning_tokens);
  return *this;
}

std::string debug_form(const StopReason& reason) {
  switch (reason.kind) {
    case StopReason::EndTurn:
      return "EndTurn";
    case StopReason::ToolUse:
      return "ToolUse";
    case StopReason::MaxTokens:
      return "MaxTokens";
    case StopReason::Cancelled:
      return "Cancelled";
    case StopReason::Refusal:
      // Refusal leaves the switch so that its message can be appended in quoted debug form.
      break;
  }
  return "Refusal { message: " + support::json::debug_quoted(reason.message) + " }";
}

std::string_view debug_name(ToolStatus status) {
  static constexpr std::string_view names[] = {"Ok", "Error", "Denied", "Cancelled"};
  // The enumerator's value indexes the array directly, so `status` must be one of the four values
  // 0 to 3.
  return names[static_cast<std::size_t>(status)];
}

}  // namespace vesk::protocol
