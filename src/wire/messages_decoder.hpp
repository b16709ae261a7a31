// The stream decoder of the Messages wire format: text, thinking and its
// signature, tool-use blocks assembled from their JSON fragments, one usage
// report folded from message_start and message_delta, the stop reason, and the
// vendor's in-stream errors. The wire client makes one per request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/message.hpp"
#include "wire/decode.hpp"

namespace vesk::wire::messages {

protocol::StopReason stop_reason(std::string_view text);

struct OpenCall {
  protocol::ToolCallId id;
  std::string arguments;
};

struct MessageEvent;

class Decoder {
 public:
  void on_frame(std::string_view data, decode::Sink& sink);
  void on_end(decode::Sink& sink);

  static void on_block_start(Decoder& decoder, MessageEvent& event, decode::Sink& sink);
  static void on_block_delta(std::map<std::uint64_t, OpenCall>& open_calls, MessageEvent& event, decode::Sink& sink);

 private:
  std::optional<protocol::StopReason> pending_stop_;
  std::map<std::uint64_t, OpenCall> open_calls_;
  protocol::Usage usage_;
};

}  // namespace vesk::wire::messages
