/*
 * Builds the JSON body of a Responses request from a ModelRequest. append_message flattens each
 * message into input items, and the tools, limits, reasoning effort and vendor keys are then added
 * in a fixed order. ordered_json keeps keys in insertion order, which the tests compare as exact
 * text. One ToolNames mapping built for the request serves both the call items and the tool
 * definitions, so both use the same wire names.
 */
#include "wire/responses_body.hpp"

#include <nlohmann/json.hpp>

#include "wire/body_parts.hpp"
#include "wire/tool_names.hpp"

namespace vesk::wire::responses {

namespace {

using OrderedJson = nlohmann::ordered_json;
using protocol::ContentBlock;
using protocol::Message;
using protocol::Role;

// Makes one content part such as {"type":"input_text","text":"hi"}; the caller picks the type from
// the role.
OrderedJson text_part(const char* type, const std::string& text) {
  OrderedJson part = OrderedJson::object();
  part["type"] = type;
  part["text"] = text;
  return part;
}

// Message items go ahead of the call and result items the same message made.
void append_message(OrderedJson& input, const Message& message, const tool_names::ToolNames& names) {
  const bool assistant = message.role == Role::assistant;
  // Every role other than system and assistant, tool included, is written as "user".
  const char* role = message.role == Role::system ? "system" : assistant ? "assistant" : "user";
  const char* text_type = assistant ? "output_text" : "input_text";
  // The index where this message's item will go is taken before the loop appends any call or
  // result items, so the message lands ahead of them. Example: input holds 2 items, and the
  // message has a result then text. The result is pushed at index 2, then the message item is
  // inserted at 2, which moves the result to 3.
  const std::size_t position = input.size();
  OrderedJson parts = OrderedJson::array();
  for (const auto& block : message.content) {
    if (const auto* t = block.get_if<ContentBlock::Text>()) {
      parts.push_back(text_part(text_type, t->text));
    } else if (const auto* th = block.get_if<ContentBlock::Thinking>()) {
      // Thinking is sent as plain text of the same part type as Text; its signature is not
      // written.
      parts.push_back(text_part(text_type, th->text));
    } else if (const auto* image = block.get_if<protocol::ImageBlock>()) {
      OrderedJson part = OrderedJson::object();
      part["type"] = "input_image";
      part["image_url"] = "data:" + image->media_type + ";base64," + image->data;
      parts.push_back(std::move(part));
    } else if (const auto* call = block.get_if<protocol::ToolCall>()) {
      OrderedJson item = OrderedJson::object();
      item["type"] = "function_call";
      item["call_id"] = call->id.str();
      item["name"] = names.to_wire(call->name);
      item["arguments"] = arguments_text(call->arguments);
      input.push_back(std::move(item));
    } else if (const auto* result = block.get_if<protocol::ToolResult>()) {
      OrderedJson item = OrderedJson::object();
      item["type"] = "function_call_output";
      item["call_id"] = result->id.str();
      item["output"] = tool_result_text(*result);
      input.push_back(std::move(item));
    }
  }
  // A message holding only calls or results adds no message item, and an empty message adds
  // nothing at all.
  if (parts.empty()) return;
  OrderedJson item = OrderedJson::object();
  item["type"] = "message";
  item["role"] = role;
  item["content"] = std::move(parts);
  input.insert(input.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
}

}  // namespace

OrderedJson responses_body(const provider_api::ModelRequest& r, bool stream, bool omit_limits) {
  // Names are mapped as they are written, so the conversation is never copied.
  const auto names = tool_names::ToolNames::for_request(r);

  OrderedJson body = OrderedJson::object();
  body["model"] = r.model;
  if (r.session_id) body["prompt_cache_key"] = r.session_id->to_string();
  OrderedJson input = OrderedJson::array();
  for (const Message& message : r.messages) append_message(input, message, names);
  body["input"] = std::move(input);
  body["stream"] = stream;
  body["store"] = false;
  if (r.instructions) body["instructions"] = *r.instructions;
  OrderedJson tools = OrderedJson::array();
  for (const auto& spec : r.tools) {
    OrderedJson tool = OrderedJson::object();
    tool["type"] = "function";
    tool["name"] = names.to_wire(spec.name);
    tool["description"] = spec.description;
    tool["parameters"] = *spec.parameters;
    tools.push_back(std::move(tool));
  }
  // Extra tools are copied as given, with no name mapping, after the function tools.
  for (const auto& extra : r.extra_tools) tools.push_back(*extra);
  if (!tools.empty()) body["tools"] = std::move(tools);
  if (!omit_limits) {
    if (r.max_output_tokens) body["max_output_tokens"] = *r.max_output_tokens;
    if (r.temperature) body["temperature"] = temperature_value(*r.temperature);
  }
  if (r.reasoning_effort) {
    OrderedJson reasoning = OrderedJson::object();
    reasoning["effort"] = std::string(protocol::word(*r.reasoning_effort));
    body["reasoning"] = std::move(reasoning);
  }
  // This runs last so a vendor key can replace one set above; the tests show "store" becoming true
  // this way while keeping its place.
  merge_vendor_params(body, *r.vendor_params);
  return body;
}

}  // namespace vesk::wire::responses
