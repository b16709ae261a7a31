/*
 * Builds the request body of the chat-completions format from a ModelRequest.
 * chat_completions_body writes the instructions as a first system message, then turns each
 * conversation message into one or more wire messages by role. It then adds the tool list and
 * sampling fields and merges vendor parameters last. Tool names go through one ToolNames built for
 * the request, and tool results become separate "tool" messages.
 */
#include "wire/chat_completions_body.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "wire/body_parts.hpp"
#include "wire/tool_names.hpp"

namespace vesk::wire::chat_completions {

namespace {

using OrderedJson = nlohmann::ordered_json;
using protocol::ContentBlock;
using protocol::Message;
using protocol::Role;

OrderedJson text_part(const std::string& text) {
  OrderedJson part = OrderedJson::object();
  part["type"] = "text";
  part["text"] = text;
  return part;
}

OrderedJson image_part(const protocol::ImageBlock& image) {
  OrderedJson url = OrderedJson::object();
  // The image travels inline as a data URL: its media type, then its data after a ";base64,"
  // marker.
  url["url"] = "data:" + image.media_type + ";base64," + image.data;
  OrderedJson part = OrderedJson::object();
  part["type"] = "image_url";
  part["image_url"] = std::move(url);
  return part;
}

OrderedJson tool_call_object(const protocol::ToolCall& call, const tool_names::ToolNames& names) {
  OrderedJson function = OrderedJson::object();
  function["name"] = names.to_wire(call.name);
  // The wire format wants the arguments as a string, so an object is sent as its JSON text.
  function["arguments"] = arguments_text(call.arguments);
  OrderedJson out = OrderedJson::object();
  out["id"] = call.id.str();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

OrderedJson function_tool(const provider_api::ToolSpec& spec, const tool_names::ToolNames& names) {
  OrderedJson function = OrderedJson::object();
  function["name"] = names.to_wire(spec.name);
  function["description"] = spec.description;
  function["parameters"] = *spec.parameters;
  OrderedJson out = OrderedJson::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

void append_system(OrderedJson& messages, const Message& message) {
  std::string text;
  for (const auto& block : message.content) {
    if (const auto* t = block.get_if<ContentBlock::Text>()) text += t->text;
  }
  // Only text blocks count; a system message without text writes nothing.
  if (text.empty()) return;
  OrderedJson out = OrderedJson::object();
  out["role"] = "system";
  out["content"] = std::move(text);
  messages.push_back(std::move(out));
}

// User and tool messages: tool results go out first as their own messages,
// then whatever else the message held as one user message.
void append_user(OrderedJson& messages, const Message& message) {
  OrderedJson parts = OrderedJson::array();
  std::vector<const protocol::ToolResult*> results;
  for (const auto& block : message.content) {
    if (const auto* t = block.get_if<ContentBlock::Text>()) {
      parts.push_back(text_part(t->text));
    } else if (const auto* th = block.get_if<ContentBlock::Thinking>()) {
      // Thinking has no slot in a user message and goes out as plain text.
      parts.push_back(text_part(th->text));
    } else if (const auto* image = block.get_if<protocol::ImageBlock>()) {
      parts.push_back(image_part(*image));
    } else if (const auto* result = block.get_if<protocol::ToolResult>()) {
      results.push_back(result);
    }
  }
  // Results are written before the user message even when they came after other blocks in it, so
  // [text, result] gives a tool message, then a user message.
  for (const auto* result : results) messages.push_back(wire_tool_result(*result));
  if (parts.empty()) return;
  OrderedJson out = OrderedJson::object();
  out["role"] = "user";
  out["content"] = std::move(parts);
  messages.push_back(std::move(out));
}

void append_assistant(OrderedJson& messages, const Message& message, const tool_names::ToolNames& names) {
  std::string text;
  std::string reasoning;
  OrderedJson calls = OrderedJson::array();
  std::vector<const protocol::ToolResult*> results;
  for (const auto& block : message.content) {
    if (const auto* t = block.get_if<ContentBlock::Text>()) {
      text += t->text;
    } else if (const auto* th = block.get_if<ContentBlock::Thinking>()) {
      reasoning += th->text;
    } else if (const auto* call = block.get_if<protocol::ToolCall>()) {
      calls.push_back(tool_call_object(*call, names));
    } else if (const auto* result = block.get_if<protocol::ToolResult>()) {
      results.push_back(result);
    }
  }
  OrderedJson out = OrderedJson::object();
  out["role"] = "assistant";
  // content is set even when empty, so a message with only tool calls sends "" alongside
  // tool_calls.
  out["content"] = std::move(text);
  if (!reasoning.empty()) out["reasoning_content"] = std::move(reasoning);
  if (!calls.empty()) out["tool_calls"] = std::move(calls);
  messages.push_back(std::move(out));
  // Results found in an assistant message follow it as tool messages.
  for (const auto* result : results) messages.push_back(wire_tool_result(*result));
}

}  // namespace

// Shared by user and assistant handling, so a result has the same shape wherever it sat.
OrderedJson wire_tool_result(const protocol::ToolResult& result) {
  OrderedJson out = OrderedJson::object();
  out["role"] = "tool";
  out["tool_call_id"] = result.id.str();
  out["content"] = tool_result_text(result);
  return out;
}

OrderedJson chat_completions_body(const provider_api::ModelRequest& r, bool stream) {
  // Names are mapped as they are written, so the conversation is never copied.
  const auto names = tool_names::ToolNames::for_request(r);

  OrderedJson body = OrderedJson::object();
  body["model"] = r.model;

  OrderedJson messages = OrderedJson::array();
  // The instructions always lead, ahead of any system messages in the conversation.
  if (r.instructions) {
    OrderedJson system = OrderedJson::object();
    system["role"] = "system";
    system["content"] = *r.instructions;
    messages.push_back(std::move(system));
  }
  for (const Message& message : r.messages) {
    switch (message.role) {
      case Role::system:
        append_system(messages, message);
        break;
      case Role::user:
      case Role::tool:
        append_user(messages, message);
        break;
      case Role::assistant:
        append_assistant(messages, message, names);
        break;
    }
  }
  body["messages"] = std::move(messages);
  body["stream"] = stream;
  // stream_options is sent only when streaming.
  if (stream) body["stream_options"] = OrderedJson{{"include_usage", true}};
  // tools is left out, not sent empty, when the request has none.
  if (!r.tools.empty()) {
    OrderedJson tools = OrderedJson::array();
    for (const auto& spec : r.tools) tools.push_back(function_tool(spec, names));
    body["tools"] = std::move(tools);
  }
  if (r.max_output_tokens) body["max_tokens"] = *r.max_output_tokens;
  if (r.temperature) body["temperature"] = temperature_value(*r.temperature);
  if (r.reasoning_effort) body["reasoning_effort"] = std::string(protocol::word(*r.reasoning_effort));
  // Merged last, so a vendor parameter replaces any field above under the same key, e.g.
  // {"max_tokens": 10} overrides r.max_output_tokens, and new keys land at the end.
  merge_vendor_params(body, *r.vendor_params);
  return body;
}

}  // namespace vesk::wire::chat_completions
