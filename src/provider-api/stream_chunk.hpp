// StreamChunk: one decoded item of a model's reply, and ChunkStream, the
// pull-based stream of them that ModelProvider::stream hands back. The turn
// loop reads it item by item; the wire decoders produce it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "protocol/ids.hpp"
#include "protocol/message.hpp"
#include "provider-api/provider_error.hpp"

namespace vesk::provider_api {

struct StreamChunk {
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct ThinkingDelta {
    std::string text;
    friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
  };
  struct ThinkingSignature {
    std::string signature;
    friend bool operator==(const ThinkingSignature&, const ThinkingSignature&) = default;
  };
  struct ToolCallStart {
    protocol::ToolCallId id;
    std::string name;  // the tool id once the stream has left the wire layer
    friend bool operator==(const ToolCallStart&, const ToolCallStart&) = default;
  };
  // The `delta` texts of one call, joined in order, are its JSON arguments.
  struct ToolCallArgsDelta {
    protocol::ToolCallId id;
    std::string delta;
    friend bool operator==(const ToolCallArgsDelta&, const ToolCallArgsDelta&) = default;
  };
  struct ToolCallEnd {
    protocol::ToolCallId id;
    friend bool operator==(const ToolCallEnd&, const ToolCallEnd&) = default;
  };
  // The vendor ran one of its own tools ("web_search").
  struct HostedToolUse {
    std::string name;
    std::optional<std::string> query;
    friend bool operator==(const HostedToolUse&, const HostedToolUse&) = default;
  };
  struct Usage {
    protocol::Usage usage;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  // The last item of a reply that succeeded.
  struct Done {
    protocol::StopReason stop_reason;
    friend bool operator==(const Done&, const Done&) = default;
  };

  using Variant = std::variant<TextDelta, ThinkingDelta, ThinkingSignature, ToolCallStart, ToolCallArgsDelta,
                               ToolCallEnd, HostedToolUse, Usage, Done>;

  StreamChunk() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, StreamChunk>)
  StreamChunk(T&& chunk) : value(std::forward<T>(chunk)) {}  // NOLINT: implicit on purpose

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&value);
  }

  Variant value;

  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// TextDelta("Hi"), ToolCallStart { id: "c1", name: "bash" }, Done(EndTurn), …
std::string debug_form(const StreamChunk& chunk);

// One item of a reply stream: a chunk, or the error that ends the stream.
using StreamItem = std::expected<StreamChunk, ProviderError>;

// "Ok(TextDelta(\"Hi\"))" or "Err(Transient(\"…\"))".
std::string debug_form(const StreamItem& item);

// A reply being received. Items come in the order the vendor produced them;
// the last item of a stream read to its end is a Done chunk or an error.
// Dropping the stream closes the response; one consumer at a time.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  // Blocks until the next item; nothing once the stream has ended. A stream
  // whose cancel token fires ends with ProviderError::Cancelled.
  virtual std::optional<StreamItem> next() = 0;
};

using ChunkStreamPtr = std::unique_ptr<ChunkStream>;

}  // namespace vesk::provider_api
