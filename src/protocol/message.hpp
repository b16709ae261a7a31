// The records of a conversation with a model: Message (a role and content
// blocks), ContentBlock (text, image, thinking, tool call, tool result), Usage
// and StopReason. Every component that takes part in a conversation uses them;
// their JSON form is the one kept in transcripts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/tool.hpp"
#include "support/json_fwd.hpp"

namespace vesk::protocol {

enum class Role : std::uint8_t { system, user, assistant, tool };

inline constexpr std::array<std::string_view, 4> kRoleWords = {"system", "user", "assistant", "tool"};

constexpr std::string_view word(Role role) { return kRoleWords[static_cast<std::size_t>(role)]; }

// An inline image: Base64 data (no prefix) and its MIME type, neither checked here.
struct ImageBlock {
  std::string data;
  std::string media_type;

  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};

struct ContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The model's reasoning; `signature` is the vendor's opaque seal, sent back unchanged.
  struct Thinking {
    std::string text;
    std::optional<std::string> signature;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  using Image = ImageBlock;

  // In the order of the tag words "text", "image", "thinking", "tool_call", "tool_result".
  using Variant = std::variant<Text, ImageBlock, Thinking, ToolCall, ToolResult>;

  ContentBlock() = default;
  ContentBlock(Text block) : value(std::move(block)) {}             // NOLINT: implicit on purpose
  ContentBlock(ImageBlock block) : value(std::move(block)) {}       // NOLINT
  ContentBlock(Thinking block) : value(std::move(block)) {}         // NOLINT
  ContentBlock(ToolCall block) : value(std::move(block)) {}         // NOLINT
  ContentBlock(ToolResult block) : value(std::move(block)) {}       // NOLINT

  static ContentBlock text(std::string text) { return ContentBlock(Text{std::move(text)}); }

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&value);
  }

  Variant value;

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct Message {
  Role role = Role::user;
  std::vector<ContentBlock> content;

  // The texts of the Text blocks joined in order with nothing between them;
  // reasoning, images, tool calls and tool results (and the texts inside them)
  // are left out.
  std::string text() const;
  // The same, moved out of the message: its text blocks are left empty.
  std::string take_text();
  // The tool calls among the blocks, in order.
  std::vector<const ToolCall*> tool_calls() const;

  // A message of one text block.
  static Message of_text(Role role, std::string text);

  friend bool operator==(const Message&, const Message&) = default;
};

// Token counts of one model response (or a sum of them).
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t reasoning_tokens = 0;

  // Adds field by field; a sum that does not fit stays at the largest count.
  Usage& operator+=(const Usage& other);
  friend bool operator==(const Usage&, const Usage&) = default;
};

// Why a model reply (or a turn) ended. Only a refusal carries a message.
struct StopReason {
  enum Kind : std::uint8_t { EndTurn, ToolUse, MaxTokens, Cancelled, Refusal };

  StopReason(Kind kind = EndTurn, std::string message = {})  // NOLINT: implicit on purpose
      : kind(kind), message(std::move(message)) {}
  static StopReason refusal(std::string message) { return StopReason(Refusal, std::move(message)); }

  Kind kind;
  std::string message;  // the vendor's refusal (possibly empty); empty for the other kinds

  friend bool operator==(const StopReason&, const StopReason&) = default;
};

inline constexpr std::array<std::string_view, 5> kStopReasonWords = {"end_turn", "tool_use", "max_tokens",
                                                                     "cancelled", "refusal"};

// "EndTurn", "ToolUse", "MaxTokens", "Cancelled", or `Refusal { message: "…" }`
// with the message in quoted debug form.
std::string debug_form(const StopReason& reason);

// JSON forms.
support::json::Read<void> read_json(const support::json::Node& node, Role& out);
support::json::Read<void> read_json(const support::json::Node& node, ContentBlock& out);
support::json::Read<void> read_json(const support::json::Node& node, Message& out);
support::json::Read<void> read_json(const support::json::Node& node, Usage& out);
support::json::Read<void> read_json(const support::json::Node& node, StopReason& out);
// The same from a node given up: its strings are moved into the record.
support::json::Read<void> read_json(support::json::Node&& node, ContentBlock& out);
support::json::Read<void> read_json(support::json::Node&& node, Message& out);
void write_json(support::json::Writer& w, Role role);
void write_json(support::json::Writer& w, const ContentBlock& block);
void write_json(support::json::Writer& w, const Message& message);
void write_json(support::json::Writer& w, const Usage& usage);
void write_json(support::json::Writer& w, const StopReason& reason);

}  // namespace vesk::protocol
