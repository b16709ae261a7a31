// The stream decoder of the Chat Completions wire format: reply and reasoning
// text, tool calls assembled from indexed fragments, the first usage report,
// and the stop reason of the last finish_reason, given out at "[DONE]" or at
// the end of the body; an error the vendor sends in the stream ends it with
// the vendor's message. The wire client makes one per request.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/message.hpp"
#include "wire/decode.hpp"

namespace vesk::wire::chat_completions {

// The stop reason of a finish_reason text (unknown texts end the turn).
protocol::StopReason stop_reason(std::string_view finish_reason);

struct OpenCall {
  std::string id;
  std::string arguments;
};

class Decoder {
 public:
  void on_frame(std::string_view data, decode::Sink& sink);
  void on_end(decode::Sink& sink);

 private:
  void close_calls(decode::Sink& sink);

  std::optional<protocol::StopReason> pending_stop_;
  std::map<std::size_t, OpenCall> open_calls_;
  bool usage_reported_ = false;
};

}  // namespace vesk::wire::chat_completions
