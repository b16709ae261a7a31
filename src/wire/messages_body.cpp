/*
 * Builds the messages-API request body from a ModelRequest as insertion-ordered JSON.
 * messages_body_with_cache folds system messages into one system string and turns every other
 * message into a role and content blocks through convert. It merges neighbouring turns of the same
 * role, then adds tools, either a thinking budget or a temperature, and the vendor params.
 * place_cache_markers runs last on the finished body. One ToolNames mapping serves both the tool
 * definitions and the tool_use blocks.
 */
#include "wire/messages_body.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_node.hpp"
#include "wire/body_parts.hpp"
#include "wire/tool_names.hpp"

namespace vesk::wire::messages {

namespace {

using OrderedJson = nlohmann::ordered_json;
using protocol::ContentBlock;
using protocol::Message;
using protocol::ReasoningEffort;
using protocol::Role;
using provider_api::PromptCacheTtl;

// Upper bound on thinking tokens per effort; max and ultra share 65536, and an effort outside the
// listed ones yields 0.
std::uint32_t budget_cap(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::low:
      return 4096;
    case ReasoningEffort::medium:
      return 8192;
    case ReasoningEffort::high:
      return 16384;
    case ReasoningEffort::xhigh:
      return 32768;
    case ReasoningEffort::max:
    case ReasoningEffort::ultra:
      return 65536;
  }
  return 0;
}

std::optional<std::uint32_t> thinking_budget(const provider_api::ModelRequest& r, std::uint32_t max_tokens) {
  if (!r.reasoning_effort) return std::nullopt;
  // Room left after the reserve, without wrapping: a max_tokens at or below kThinkingReserve gives
  // 0. With effort low and ample room the budget is capped at 4096. A budget under
  // kMinThinkingBudget leaves thinking off, which lets a temperature be sent instead.
  const std::uint32_t room = max_tokens > kThinkingReserve ? max_tokens - kThinkingReserve : 0;
  const std::uint32_t budget = std::min(room, budget_cap(*r.reasoning_effort));
  if (budget < kMinThinkingBudget) return std::nullopt;
  return budget;
}

// A string holding JSON text goes out as the value it spells; other strings
// and values as they are.
OrderedJson tool_input(const support::JsonValue& arguments) {
  // Arguments held as a string of JSON text, such as the string {"a":1}, go out as that object;
  // text that does not parse goes out as the plain string.
  if (!arguments->is_string()) return *arguments;
  const auto& text = arguments->get_ref<const std::string&>();
  auto parsed = support::json::parse_ordered(text);
  if (parsed) return std::move(*parsed);
  return text;
}

OrderedJson tool_result_block(const protocol::ToolResult& result) {
  OrderedJson out = OrderedJson::object();
  out["type"] = "tool_result";
  out["tool_use_id"] = result.id.str();
  out["content"] = tool_result_text(result);
  // Denied calls are flagged as errors just as failed ones are.
  out["is_error"] = result.status == protocol::ToolStatus::Error || result.status == protocol::ToolStatus::Denied;
  return out;
}

// The blocks one conversation message becomes; tool results first, since the
// vendor wants them at the head of a user turn.
struct Converted {
  std::string role;
  OrderedJson blocks = OrderedJson::array();
};

// Text, images, signed thinking and tool calls keep their order in one list, and tool results go
// in another; any other block kind is dropped.
std::optional<Converted> convert(const Message& message, const tool_names::ToolNames& names) {
  OrderedJson others = OrderedJson::array();
  OrderedJson results = OrderedJson::array();
  for (const auto& block : message.content) {
    if (const auto* t = block.get_if<ContentBlock::Text>()) {
      if (t->text.empty()) continue;
      OrderedJson out = OrderedJson::object();
      out["type"] = "text";
      out["text"] = t->text;
      others.push_back(std::move(out));
    } else if (const auto* image = block.get_if<protocol::ImageBlock>()) {
      OrderedJson source = OrderedJson::object();
      source["type"] = "base64";
      source["media_type"] = image->media_type;
      source["data"] = image->data;
      OrderedJson out = OrderedJson::object();
      out["type"] = "image";
      out["source"] = std::move(source);
      others.push_back(std::move(out));
    } else if (const auto* th = block.get_if<ContentBlock::Thinking>()) {
      // Unsigned thinking cannot be verified by the vendor and is never sent back.
      if (!th->signature || th->text.empty()) continue;
      OrderedJson out = OrderedJson::object();
      out["type"] = "thinking";
      out["thinking"] = th->text;
      out["signature"] = *th->signature;
      others.push_back(std::move(out));
    } else if (const auto* call = block.get_if<protocol::ToolCall>()) {
      OrderedJson out = OrderedJson::object();
      out["type"] = "tool_use";
      out["id"] = call->id.str();
      out["name"] = names.to_wire(call->name);
      out["input"] = tool_input(call->arguments);
      others.push_back(std::move(out));
    } else if (const auto* result = block.get_if<protocol::ToolResult>()) {
      results.push_back(tool_result_block(*result));
    }
  }
  // A message whose blocks all dropped out, such as one holding only empty text, yields nothing,
  // and the caller skips it.
  if (others.empty() && results.empty()) return std::nullopt;
  Converted out;
  // Any tool result makes this a user turn whatever the message's role, with the results first and
  // the remaining blocks after them.
  if (!results.empty()) {
    out.role = "user";
    out.blocks = std::move(results);
    for (auto& b : others) out.blocks.push_back(std::move(b));
  } else {
    out.role = message.role == Role::assistant ? "assistant" : "user";
    out.blocks = std::move(others);
  }
  return out;
}

OrderedJson cache_marker(PromptCacheTtl ttl) {
  OrderedJson marker = OrderedJson::object();
  marker["type"] = "ephemeral";
  // The default TTL adds no key; only one_hour writes "1h".
  if (ttl == PromptCacheTtl::one_hour) marker["ttl"] = "1h";
  return marker;
}

bool has_block_type(const OrderedJson& content, std::string_view type) {
  return std::any_of(content.begin(), content.end(), [&](const OrderedJson& block) {
    auto it = block.find("type");
    return block.is_object() && it != block.end() && it->is_string() && it->get_ref<const std::string&>() == type;
  });
}

// Empty for anything that is not an object with a string type, which matches none of the types
// is_candidate accepts.
std::string_view block_type(const OrderedJson& block) {
  if (!block.is_object()) return {};
  auto it = block.find("type");
  if (it == block.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Tool results always qualify. With results_only set nothing else does; otherwise images and
// non-empty text qualify too.
bool is_candidate(const OrderedJson& block, bool results_only) {
  std::string_view type = block_type(block);
  if (type == "tool_result") return true;
  if (results_only) return false;
  if (type == "image") return true;
  if (type == "text") {
    auto it = block.find("text");
    return it != block.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  }
  return false;
}

void place_cache_markers(OrderedJson& body, PromptCacheTtl ttl) {
  if (ttl == PromptCacheTtl::off) return;
  const OrderedJson marker = cache_marker(ttl);
  // Each marker placed spends one breakpoint, and tools and system spend theirs before any message
  // is looked at.
  int budget = kCacheBreakpoints;

  if (auto tools = body.find("tools"); tools != body.end() && tools->is_array() && !tools->empty()) {
    OrderedJson& last = tools->back();
    if (last.is_object()) {
      last["cache_control"] = marker;
      --budget;
    }
  }
  // A non-empty system string is rewritten as a one-element array holding a text block, so the
  // marker has a block to sit on.
  if (auto system = body.find("system"); system != body.end() && system->is_string() &&
                                         !system->get_ref<const std::string&>().empty()) {
    OrderedJson block = OrderedJson::object();
    block["type"] = "text";
    block["text"] = std::move(system->get_ref<std::string&>());
    block["cache_control"] = marker;
    *system = OrderedJson::array({std::move(block)});
    --budget;
  }
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) return;
  const std::size_t count = messages->size();
  // Walks from the newest message back while breakpoints remain; i-- > 0 counts down to 0 without
  // wrapping the unsigned index.
  for (std::size_t i = count; i-- > 0 && budget > 0;) {
    OrderedJson& message = (*messages)[i];
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    // Messages holding a tool_use block are never marked.
    if (has_block_type(*content, "tool_use")) continue;
    const bool last = i + 1 == count;
    bool results_only = false;
    if (has_block_type(*content, "tool_result")) {
      // A results message that is not the newest may be marked only on a tool_result; the newest
      // may take any candidate.
      results_only = !last;
    } else {
      auto role = message.find("role");
      const bool assistant = role != message.end() && role->is_string() && *role == "assistant";
      // Other messages are marked only when they are the newest or an assistant turn.
      if (!last && !assistant) continue;
    }
    // At most one marker goes on each message, on its last candidate block.
    for (std::size_t b = content->size(); b-- > 0;) {
      OrderedJson& block = (*content)[b];
      if (is_candidate(block, results_only)) {
        block["cache_control"] = marker;
        --budget;
        break;
      }
    }
  }
}

}  // namespace

OrderedJson messages_body_with_cache(const provider_api::ModelRequest& r, bool stream,
                                     PromptCacheTtl prompt_cache_ttl) {
  // Names are mapped as they are written, so the conversation is never copied.
  const auto names = tool_names::ToolNames::for_request(r);

  OrderedJson body = OrderedJson::object();
  body["model"] = r.model;
  body["stream"] = stream;
  // An unset max_output_tokens falls back to kDefaultMaxTokens, and the thinking budget is derived
  // from this same value.
  const std::uint32_t max_tokens = r.max_output_tokens.value_or(kDefaultMaxTokens);
  body["max_tokens"] = max_tokens;
  const auto budget = thinking_budget(r, max_tokens);

  std::string system = r.instructions.value_or(std::string());
  OrderedJson messages = OrderedJson::array();
  for (const Message& message : r.messages) {
    if (message.role == Role::system) {
      for (const auto& block : message.content) {
        const auto* t = block.get_if<ContentBlock::Text>();
        if (!t) continue;
        // Instructions come first, then each system message's text blocks, joined by blank lines:
        // instructions A and system text B give A, a blank line, then B.
        if (!system.empty()) system += "\n\n";
        system += t->text;
      }
      continue;
    }
    auto converted = convert(message, names);
    if (!converted) continue;
    // A converted turn with the same role as the previous entry is appended to it. A tool-result
    // user turn followed by a user text message thus becomes one user entry, so neighbouring
    // entries never share a role.
    if (!messages.empty() && messages.back()["role"] == converted->role) {
      OrderedJson& content = messages.back()["content"];
      for (auto& b : converted->blocks) content.push_back(std::move(b));
      continue;
    }
    OrderedJson out = OrderedJson::object();
    out["role"] = converted->role;
    out["content"] = std::move(converted->blocks);
    messages.push_back(std::move(out));
  }

  // An empty system string is left out of the body altogether.
  if (!system.empty()) body["system"] = std::move(system);
  body["messages"] = std::move(messages);
  if (!r.tools.empty()) {
    OrderedJson tools = OrderedJson::array();
    for (const auto& spec : r.tools) {
      OrderedJson tool = OrderedJson::object();
      tool["name"] = names.to_wire(spec.name);
      tool["description"] = spec.description;
      tool["input_schema"] = *spec.parameters;
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
  }
  if (budget) {
    OrderedJson thinking = OrderedJson::object();
    thinking["type"] = "enabled";
    thinking["budget_tokens"] = *budget;
    body["thinking"] = std::move(thinking);
  } else if (r.temperature) {
    body["temperature"] = temperature_value(*r.temperature);
  }
  // Vendor params are merged before the markers are placed, so the markers land on the body as
  // merged.
  merge_vendor_params(body, *r.vendor_params);
  place_cache_markers(body, prompt_cache_ttl);
  return body;
}

}  // namespace vesk::wire::messages
