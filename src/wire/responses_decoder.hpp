// The stream decoder of the Responses wire format: text and reasoning deltas,
// function calls assembled from argument deltas, hosted web searches, usage at
// completion, and a stop reason derived from what the reply held (refusal,
// incomplete, calls). The wire client makes one per request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wire/decode.hpp"

namespace vesk::wire::responses {

struct OpenCall {
  std::string id;
  std::string arguments;
  bool closed = false;
  // The arguments of the finished function_call item, for a call that got no
  // argument deltas.
  std::optional<std::string> final_arguments;
};

struct ResponseEvent;

class Decoder {
 public:
  void on_frame(std::string_view data, decode::Sink& sink);
  void on_end(decode::Sink& sink);

  void on_item_added(ResponseEvent& event, decode::Sink& sink);
  void on_arguments_delta(ResponseEvent& event, decode::Sink& sink);
  void close_call(std::uint64_t index, decode::Sink& sink);
  void on_web_search_call(ResponseEvent& event, decode::Sink& sink);

 private:
  void on_item_done(ResponseEvent& event, decode::Sink& sink);
  void complete(ResponseEvent& event, bool incomplete, decode::Sink& sink);
  void fail(ResponseEvent& event, decode::Sink& sink);

  std::optional<std::string> refusal_;
  std::map<std::uint64_t, OpenCall> open_calls_;
  bool saw_call_ = false;
};

}  // namespace vesk::wire::responses
