#include "wire/sse_frames.hpp"

#include <fmt/format.h>

#include "support/sse_parser.hpp"

namespace vesk::wire {

namespace {

using provider_api::ProviderError;

class HttpBody final : public BodySource {
 public:
  HttpBody(support::HttpResponse response, support::CancelToken cancel)
      : response_(std::move(response)), cancel_(std::move(cancel)) {}

  std::expected<std::optional<std::string>, ProviderError> read_some() override {
    auto piece = response_.read_some(cancel_);
    if (piece) return std::move(*piece);
    if (piece.error().kind == support::HttpErrorKind::cancelled) return std::unexpected(ProviderError::cancelled());
    return std::unexpected(ProviderError::transient(fmt::format("Transport error: {}", piece.error().message)));
  }

 private:
  support::HttpResponse response_;
  support::CancelToken cancel_;
};

class SseFrames final : public decode::FrameSource {
 public:
  explicit SseFrames(std::unique_ptr<BodySource> body) : body_(std::move(body)) {}

  std::expected<std::optional<std::string_view>, ProviderError> next_frame() override {
    for (;;) {
      if (auto event = parser_.next_event()) {
        current_ = std::move(event->data);
        return std::optional<std::string_view>(current_);
      }
      if (failure_) return std::unexpected(*failure_);
      if (ended_) return std::optional<std::string_view>();
      auto piece = body_->read_some();
      if (!piece) {
        failure_ = std::move(piece.error());
        body_.reset();
        continue;
      }
      if (!*piece) {
        ended_ = true;
        body_.reset();
        if (auto done = parser_.finish(); !done) failure_ = ProviderError::transient(done.error().display());
        continue;
      }
      if (auto fed = parser_.feed(**piece); !fed) {
        failure_ = ProviderError::transient(fed.error().display());
        body_.reset();
      }
    }
  }

 private:
  std::unique_ptr<BodySource> body_;
  support::SseParser parser_;
  std::string current_;
  std::optional<ProviderError> failure_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<BodySource> http_body(support::HttpResponse response, support::CancelToken cancel) {
  return std::make_unique<HttpBody>(std::move(response), std::move(cancel));
}

decode::FrameSourcePtr sse_frames(std::unique_ptr<BodySource> body) {
  return std::make_unique<SseFrames>(std::move(body));
}

}  // namespace vesk::wire
