// A model's call of a tool and its outcome. Tool gates, approval reviewers,
// hooks and front ends see a ToolCall before it runs and its ToolResult after;
// both also travel inside messages as content blocks (message.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ids.hpp"
#include "support/json_fwd.hpp"
#include "support/json_value.hpp"

namespace vesk::protocol {

struct ContentBlock;

enum class ToolStatus : std::uint8_t { Ok, Error, Denied, Cancelled };

inline constexpr std::array<std::string_view, 4> kToolStatusWords = {"ok", "error", "denied", "cancelled"};

// "ok", "error", "denied", "cancelled".
constexpr std::string_view word(ToolStatus status) { return kToolStatusWords[static_cast<std::size_t>(status)]; }
// The debug form: "Ok", "Error", "Denied", "Cancelled".
std::string_view debug_name(ToolStatus status);

struct ToolCall {
  ToolCallId id;
  std::string name;
  // Any JSON value as the model produced it (normally an object, members in the
  // order the model gave them); JSON null is a value here, not an absence.
  support::JsonValue arguments;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolResult {
  ToolCallId id;  // of the call this answers
  ToolStatus status = ToolStatus::Ok;
  // What the model sees; may hold further tool results, to any depth.
  std::vector<ContentBlock> content;
  // A structured value besides the content, when the tool returned one.
  std::optional<support::JsonValue> value;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// JSON forms on their own (inside content blocks the same keys follow "type").
support::json::Read<void> read_json(const support::json::Node& node, ToolStatus& out);
support::json::Read<void> read_json(const support::json::Node& node, ToolCall& out);
support::json::Read<void> read_json(const support::json::Node& node, ToolResult& out);
// The same from a node given up: its strings are moved into the record.
support::json::Read<void> read_json(support::json::Node&& node, ToolCall& out);
support::json::Read<void> read_json(support::json::Node&& node, ToolResult& out);
void write_json(support::json::Writer& w, ToolStatus status);
void write_json(support::json::Writer& w, const ToolCall& call);
void write_json(support::json::Writer& w, const ToolResult& result);

}  // namespace vesk::protocol

// ContentBlock completes ToolResult; it is defined there.
#include "protocol/message.hpp"
