// Building and reading conversation messages inside a turn: the assembler
// that turns one streamed reply into the assistant message, the tool calls of
// a message, and the evidence a reviewer sees before a command leaves the
// sandbox (the latest sandboxed `bash` call and its output).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/message.hpp"
#include "provider-api/stream_chunk.hpp"

namespace vesk::core {

struct PendingToolCall {
  protocol::ToolCallId id;
  std::string name;
  std::string arguments;  // the argument text as streamed
  bool ended = false;     // its ToolCallEnd arrived
};

class MessageAssembler {
 public:
  // Applies one chunk (Done and Usage included). Returns true when the chunk
  // showed the person something (non-empty text or thinking, hosted tool use).
  bool apply(const provider_api::StreamChunk& chunk);

  // The assistant message: one thinking block, one text block, then the calls.
  // Argument text that is blank becomes {}, text that does not parse stays a
  // JSON string so the tool reports the argument error itself.
  protocol::Message finish() const;

  const protocol::Usage& usage() const { return usage_; }
  const std::vector<PendingToolCall>& pending() const { return calls_; }

 private:
  std::string text_;
  std::string thinking_;
  std::optional<std::string> signature_;
  std::vector<PendingToolCall> calls_;
  protocol::Usage usage_;
};

// Copies of the message's tool calls in block order.
std::vector<protocol::ToolCall> tool_calls(const protocol::Message& message);

// "command: {}\noutput:\n{}" for the newest `bash` call (the newest message
// itself left out) that has a result, keeping the output's last 2000
// characters; none when there is no such call.
std::optional<std::string> escape_evidence(const std::vector<protocol::Message>& history);

}  // namespace vesk::core
