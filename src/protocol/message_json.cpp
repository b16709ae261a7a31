// JSON forms of the conversation records. Stored records skip keys they do not
// know, refuse a known key given twice and leave absent optional values out.
#include <nlohmann/json.hpp>

#include "protocol/message.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace vesk::protocol {

namespace json = support::json;

namespace {

// Word i names alternative i of ContentBlock::Variant. The writer looks up `value.index()` here,
// and the reader's tag index selects the matching case.
constexpr std::string_view kBlockWords[] = {"text", "image", "thinking", "tool_call", "tool_result"};
// This is listed as also known when a payload is read beside its tag, so the record reader
// accounts for "type" alongside the payload's own keys.
constexpr std::string_view kTypeKey[] = {"type"};

// Builds the record-reading rules: unknown keys are skipped, an array form is refused, and "type"
// is added as a known key only for tagged payloads.
json::Shape shape(std::string_view expecting, bool tagged) {
  return json::Shape{.expecting = expecting,
                     .unknown = json::Unknown::skip,
                     .accept_array = false,
                     .also_known = tagged ? std::span<const std::string_view>(kTypeKey)
                                          : std::span<const std::string_view>()};
}

// The payload readers serve both a record on its own and the same keys beside
// a block's "type". Each reader below takes a const node, or a node given up
// (`N` is then json::Node) whose strings it moves out.
template <class N>
json::Read<void> read_tool_call(N&& node, ToolCall& out, bool tagged) {
  return json::read_record(
      std::forward<N>(node), shape("struct ToolCall", tagged),
      {json::required("id", out.id), json::required("name", out.name), json::required("arguments", out.arguments)});
}

template <class N>
json::Read<void> read_tool_result(N&& node, ToolResult& out, bool tagged) {
  // "value" is the only optional key, and the other three must be present.
  return json::read_record(std::forward<N>(node), shape("struct ToolResult", tagged),
                           {json::required("id", out.id), json::required("status", out.status),
                            json::required("content", out.content), json::optional("value", out.value)});
}

// Writes fields without braces so that the standalone object and the tagged block can share them.
// The block writer emits "type" before calling this.
void write_tool_call_fields(json::Writer& w, const ToolCall& call) {
  json::write_field(w, "id", call.id);
  json::write_field(w, "name", call.name);
  json::write_field(w, "arguments", call.arguments);
}

void write_tool_result_fields(json::Writer& w, const ToolResult& result) {
  json::write_field(w, "id", result.id);
  json::write_field(w, "status", result.status);
  json::write_field(w, "content", result.content);
  json::write_optional_field(w, "value", result.value);
}

// A unit variant's payload may be null or an empty object, as in {"end_turn": null} or
// {"end_turn": {}}. Any other payload is a type error.
json::Read<void> unit_variant(const json::Node& value) {
  if (value.is_null() || (value.is_object() && value.size() == 0)) return {};
  return std::unexpected(json::invalid_type(value, "unit variant"));
}

}  // namespace

json::Read<void> read_json(const json::Node& node, ToolStatus& out) {
  // read_word returns the position of the word in kToolStatusWords, and that position is cast
  // straight to the enumerator.
  auto index = json::read_word(node, {.expecting = "enum ToolStatus", .words = kToolStatusWords});
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<ToolStatus>(*index);
  return {};
}

json::Read<void> read_json(const json::Node& node, ToolCall& out) { return read_tool_call(node, out, false); }
json::Read<void> read_json(json::Node&& node, ToolCall& out) { return read_tool_call(std::move(node), out, false); }

json::Read<void> read_json(const json::Node& node, ToolResult& out) { return read_tool_result(node, out, false); }
json::Read<void> read_json(json::Node&& node, ToolResult& out) { return read_tool_result(std::move(node), out, false); }

void write_json(json::Writer& w, ToolStatus status) { w.string(word(status)); }

void write_json(json::Writer& w, const ToolCall& call) {
  w.begin_object();
  write_tool_call_fields(w, call);
  w.end_object();
}

void write_json(json::Writer& w, const ToolResult& result) {
  w.begin_object();
  write_tool_result_fields(w, result);
  w.end_object();
}

json::Read<void> read_json(const json::Node& node, Role& out) {
  // The same holds here: the index into kRoleWords becomes the Role, matching the order that
  // `word(Role)` uses for writing.
  auto index = json::read_word(node, {.expecting = "enum Role", .words = kRoleWords});
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<Role>(*index);
  return {};
}

namespace {

template <class N>
json::Read<void> read_block(N&& node, ContentBlock& out) {
  // The tag is read from the node before it is forwarded, so a node given up is still intact when
  // the chosen case consumes it.
  auto tag = json::read_tag(node, "type", {.expecting = "", .words = kBlockWords},
                            "internally tagged enum ContentBlock");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Each case forwards the node exactly once, so only the branch taken moves from it.
  switch (*tag) {
    case 0: {
      ContentBlock::Text text;
      auto r =
          json::read_record(std::forward<N>(node), shape("struct Text", true), {json::required("text", text.text)});
      if (!r) return r;
      // The payload is stored only after its record read succeeds, so a failed read leaves `out`
      // with its previous alternative.
      out.value = std::move(text);
      return {};
    }
    case 1: {
      ImageBlock image;
      auto r = json::read_record(std::forward<N>(node), shape("struct ImageBlock", true),
                                 {json::required("data", image.data), json::required("media_type", image.media_type)});
      if (!r) return r;
      out.value = std::move(image);
      return {};
    }
    case 2: {
      ContentBlock::Thinking thinking;
      auto r =
          json::read_record(std::forward<N>(node), shape("struct Thinking", true),
                            {json::required("text", thinking.text), json::optional("signature", thinking.signature)});
      if (!r) return r;
      out.value = std::move(thinking);
      return {};
    }
    case 3: {
      ToolCall call;
      if (auto r = read_tool_call(std::forward<N>(node), call, true); !r) return r;
      out.value = std::move(call);
      return {};
    }
    // The last word, "tool_result", lands here.
    default: {
      ToolResult result;
      if (auto r = read_tool_result(std::forward<N>(node), result, true); !r) return r;
      out.value = std::move(result);
      return {};
    }
  }
}

template <class N>
json::Read<void> read_message(N&& node, Message& out) {
  // "content" is read as an array of blocks, each through the block reader above, and "role"
  // through the Role reader.
  return json::read_record(std::forward<N>(node), shape("struct Message", false),
                           {json::required("role", out.role), json::required("content", out.content)});
}

}  // namespace

json::Read<void> read_json(const json::Node& node, ContentBlock& out) { return read_block(node, out); }
json::Read<void> read_json(json::Node&& node, ContentBlock& out) { return read_block(std::move(node), out); }

json::Read<void> read_json(const json::Node& node, Message& out) { return read_message(node, out); }
json::Read<void> read_json(json::Node&& node, Message& out) { return read_message(std::move(node), out); }

json::Read<void> read_json(const json::Node& node, Usage& out) {
  return json::read_record(node, shape("struct Usage", false),
                           {json::required("input_tokens", out.input_tokens),
                            json::required("output_tokens", out.output_tokens),
                            json::required("cached_input_tokens", out.cached_input_tokens),
                            json::required("reasoning_tokens", out.reasoning_tokens)});
}

json::Read<void> read_json(const json::Node& node, StopReason& out) {
  // Two forms are accepted: a bare word such as "end_turn", or a map with exactly one key naming
  // the variant.
  if (node.is_string()) {
    auto index = json::read_word(node, {.expecting = "", .words = kStopReasonWords});
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index == StopReason::Refusal) {
      // A refusal always carries its message, so only the object form names it.
      return std::unexpected(json::invalid_type(node, "struct variant StopReason::Refusal"));
    }
    out = StopReason(static_cast<StopReason::Kind>(*index));
    return {};
  }
  if (!node.is_object()) return std::unexpected(json::invalid_type(node, "string or map"));
  // Both {} and {"end_turn": null, "tool_use": null} fail here.
  if (node.size() != 1) return std::unexpected(json::invalid_value(node, "map with a single key"));

  const std::string& key = node.key(0);
  std::size_t index = 0;
  while (index < kStopReasonWords.size() && kStopReasonWords[index] != key) ++index;
  if (index == kStopReasonWords.size()) {
    // The error is placed at the value under the unknown key and lists the accepted words.
    return std::unexpected(json::at_node(json::unknown_variant(key, kStopReasonWords), node[0]));
  }
  if (index != StopReason::Refusal) {
    // Errors from the payload are prefixed with the variant's key, so they point inside it.
    if (auto r = unit_variant(node[0]); !r) return std::unexpected(json::at_path(std::move(r.error()), key));
    out = StopReason(static_cast<StopReason::Kind>(index));
    return {};
  }
  std::string message;
  // For example, {"refusal": {"message": "no"}} becomes a refusal carrying "no". A missing
  // "message" is an error even though an empty one is allowed.
  auto r = json::read_record(node[0], shape("struct variant StopReason::Refusal", false),
                             {json::required("message", message)});
  if (!r) return std::unexpected(json::at_path(std::move(r.error()), key));
  out = StopReason::refusal(std::move(message));
  return {};
}

void write_json(json::Writer& w, Role role) { w.string(word(role)); }

void write_json(json::Writer& w, const ContentBlock& block) {
  w.begin_object();
  w.key("type");
  // Writing "type" first means a reader can find the tag before the payload keys.
  w.string(kBlockWords[block.value.index()]);
  std::visit(
      [&](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, ContentBlock::Text>) {
          json::write_field(w, "text", payload.text);
        } else if constexpr (std::is_same_v<T, ImageBlock>) {
          json::write_field(w, "data", payload.data);
          json::write_field(w, "media_type", payload.media_type);
        } else if constexpr (std::is_same_v<T, ContentBlock::Thinking>) {
          json::write_field(w, "text", payload.text);
          json::write_optional_field(w, "signature", payload.signature);
        } else if constexpr (std::is_same_v<T, ToolCall>) {
          write_tool_call_fields(w, payload);
        } else {
          write_tool_result_fields(w, payload);
        }
      },
      block.value);
  w.end_object();
}

void write_json(json::Writer& w, const Message& message) {
  w.begin_object();
  json::write_field(w, "role", message.role);
  // Written as an array of blocks, each in its own tagged object form.
  json::write_field(w, "content", message.content);
  w.end_object();
}

void write_json(json::Writer& w, const Usage& usage) {
  w.begin_object();
  json::write_field(w, "input_tokens", usage.input_tokens);
  json::write_field(w, "output_tokens", usage.output_tokens);
  json::write_field(w, "cached_input_tokens", usage.cached_input_tokens);
  json::write_field(w, "reasoning_tokens", usage.reasoning_tokens);
  w.end_object();
}

void write_json(json::Writer& w, const StopReason& reason) {
  // Every kind other than refusal is written as its bare word. A refusal always gets the nested
  // object, even with an empty message, as in {"refusal":{"message":""}}, which the reader accepts
  // back.
  if (reason.kind != StopReason::Refusal) {
    w.string(kStopReasonWords[reason.kind]);
    return;
  }
  w.begin_object();
  w.key("refusal");
  w.begin_object();
  json::write_field(w, "message", reason.message);
  w.end_object();
  w.end_object();
}

}  // namespace vesk::protocol
