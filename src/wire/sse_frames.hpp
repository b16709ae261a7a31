// The frame stream of a reply: the body, read piece by piece, parsed as
// server-sent events, each event giving its data text. Failures of the body or
// the parser end the frames as a transient provider error.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "http-client/http_client.hpp"
#include "provider-api/provider_error.hpp"
#include "support/cancel_token.hpp"
#include "wire/decode.hpp"

namespace vesk::wire {

// Pieces of a body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece, nothing at the end, or the error that ended the body.
  virtual std::expected<std::optional<std::string>, provider_api::ProviderError> read_some() = 0;
  // The reply moved on: an event that carries data came. A body with an idle
  // limit counts its silence from here, so bytes that carry nothing
  // (keep-alive comments, pings) cannot hold a stuck reply open for ever.
  virtual void moved_on() {}
};

// The body of an HTTP response: a failure while reading becomes Transient
// "Transport error: …" (an idle connection included), a cancellation Cancelled.
// With an `idle_limit` (zero: none), a reply that does not move on for that
// long ends as Transient "Transport error: timed out: …" too.
std::unique_ptr<BodySource> http_body(http_client::HttpResponse response, support::CancelToken cancel,
                                      std::chrono::milliseconds idle_limit = {});

// Events in order; each that carries data (a ping does not) tells the body
// that the reply moved on. Events completed before a parse failure come out first.
// A body whose `content_type` is not an event stream and that ends, or breaks
// the format, before its first event fails as Protocol "expected an event
// stream, got text/html: <what it said>".
decode::FrameSourcePtr sse_frames(std::unique_ptr<BodySource> body, std::optional<std::string> content_type);

}  // namespace vesk::wire
