// Turning a reply body into a reply stream. A FrameSource yields the data text
// of each server-sent event; a Driver hands each one to the wire format's
// decoder, which writes chunks into a Sink; the consumer pulls them one at a
// time. Every stream read to its end carries exactly one terminal item (Done or
// an error), and it is the last.
#pragma once

#include <concepts>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "protocol/message.hpp"
#include "provider-api/stream_chunk.hpp"

namespace vesk::wire::decode {

using provider_api::ProviderError;
using provider_api::StreamChunk;
using provider_api::StreamItem;

// The decoder's output. The first terminal item wins: anything pushed,
// finished or aborted after it is dropped.
class Sink {
 public:
  void push(StreamChunk chunk) {
    if (!terminated_) queue_.emplace_back(std::move(chunk));
  }
  void finish(protocol::StopReason stop_reason) {
    if (terminated_) return;
    terminated_ = true;
    queue_.emplace_back(StreamChunk::Done{std::move(stop_reason)});
  }
  void abort(ProviderError error) {
    if (terminated_) return;
    terminated_ = true;
    queue_.emplace_back(std::unexpected(std::move(error)));
  }

  bool terminated() const noexcept { return terminated_; }
  bool empty() const noexcept { return queue_.empty(); }
  StreamItem pop() {
    StreamItem item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

 private:
  std::deque<StreamItem> queue_;
  bool terminated_ = false;
};

// The data texts of a reply's events, in order.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The next data text (valid until the next call), nothing at the end of the
  // body, or the error that ended it.
  virtual std::expected<std::optional<std::string_view>, ProviderError> next_frame() = 0;
};

using FrameSourcePtr = std::unique_ptr<FrameSource>;

// What the driver asks of a format's decoder: on_frame once per event, in
// order, never after the sink is terminated; on_end at most once, when the body
// ended normally before a terminal item.
template <class D>
concept WireDecoder = requires(D d, std::string_view data, Sink& sink) {
  d.on_frame(data, sink);
  d.on_end(sink);
};

inline constexpr std::string_view kNoTerminalEvent = "the provider's stream ended without a terminal event";

template <WireDecoder D>
class Driver final : public provider_api::ChunkStream {
 public:
  Driver(FrameSourcePtr events, D decoder = D()) : events_(std::move(events)), decoder_(std::move(decoder)) {}

  std::optional<StreamItem> next() override {
    for (;;) {
      if (!sink_.empty()) return sink_.pop();
      if (done_) {
        // Releasing the frame source closes the response now, not when the consumer drops us.
        events_.reset();
        return std::nullopt;
      }
      auto frame = events_->next_frame();
      if (!frame) {
        done_ = true;
        sink_.abort(std::move(frame.error()));
      } else if (!*frame) {
        done_ = true;
        decoder_.on_end(sink_);
        sink_.abort(ProviderError::transient(std::string(kNoTerminalEvent)));
      } else {
        decoder_.on_frame(**frame, sink_);
      }
      if (sink_.terminated()) done_ = true;
    }
  }

 private:
  FrameSourcePtr events_;
  D decoder_;
  Sink sink_;
  bool done_ = false;
};

template <WireDecoder D>
provider_api::ChunkStreamPtr make_stream(FrameSourcePtr events) {
  return std::make_unique<Driver<D>>(std::move(events));
}

}  // namespace vesk::wire::decode
