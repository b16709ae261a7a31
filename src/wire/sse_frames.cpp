#include "wire/sse_frames.hpp"

#include <fmt/format.h>

#include "support/ascii.hpp"
#include "support/deadline.hpp"
#include "support/sse_parser.hpp"
#include "support/utf8.hpp"
#include "wire/http_status.hpp"

namespace vesk::wire {

namespace {

using provider_api::ProviderError;

// How much of a body that gave no event is kept to say what it was.
constexpr std::size_t kSampleBytes = 4096;
constexpr std::size_t kSummaryBytes = 200;

// "text/html" out of "Text/HTML; charset=utf-8"; empty when there is none.
std::string media_type(const std::optional<std::string>& content_type) {
  if (!content_type) return {};
  std::string_view type = *content_type;
  type = support::utf8::trim_white_space(type.substr(0, type.find(';')));
  return support::ascii::lower(type);
}

// Runs of white space as one space, at most kSummaryBytes of it, cut on a
// character boundary.
std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : support::utf8::trim_white_space(text)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (out.size() <= kSummaryBytes) return out;
  std::size_t cut = kSummaryBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "\u2026";
}

// The title of an HTML page, which a proxy's or a portal's page names itself by.
std::optional<std::string_view> html_title(std::string_view page) {
  const std::string lower = support::ascii::lower(page);
  const std::size_t open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  const std::size_t start = lower.find('>', open);
  if (start == std::string::npos) return std::nullopt;
  const std::size_t end = lower.find("</title", start);
  if (end == std::string::npos) return std::nullopt;
  return page.substr(start + 1, end - start - 1);
}

// What came instead of an event stream, from the start of the body.
ProviderError not_an_event_stream(const std::string& media, std::string_view sample) {
  const std::string text = support::utf8::decode_lossy(sample);
  std::string detail;
  if (auto title = html_title(text)) {
    detail = one_line(*title);
  } else {
    detail = one_line(http::error_detail(text));
  }
  const std::string got = media.empty() ? std::string("a body without a content type") : media;
  return ProviderError::protocol(fmt::format("expected an event stream, got {}: {}", got, detail));
}

class HttpBody final : public BodySource {
 public:
  HttpBody(http_client::HttpResponse response, support::CancelToken cancel, std::chrono::milliseconds idle_limit)
      : response_(std::move(response)), cancel_(std::move(cancel)), idle_limit_(idle_limit) {}

  // The HTTP client's own idle limit is reset by every byte; this one only
  // by an event that moved the reply on. Like the client's, it counts only
  // the time spent waiting here: the consumer's time between reads is not
  // the server's silence.
  std::expected<std::optional<std::string>, ProviderError> read_some() override {
    if (idle_limit_.count() <= 0) return read_with(cancel_);
    const auto began = std::chrono::steady_clock::now();
    auto limit = support::Deadline::start(began + (idle_limit_ - waited_), cancel_);
    if (!limit) return std::unexpected(ProviderError::transient(fmt::format("Transport error: {}", limit.error())));
    auto piece = read_with(limit->token());
    waited_ += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (!piece && piece.error().kind == ProviderError::Cancelled && limit->passed()) {
      return std::unexpected(ProviderError::transient(
          fmt::format("Transport error: timed out: the server sent no event for {} ms", idle_limit_.count())));
    }
    return piece;
  }

  void moved_on() override { waited_ = {}; }

 private:
  std::expected<std::optional<std::string>, ProviderError> read_with(const support::CancelToken& token) {
    auto piece = response_.read_some(token);
    if (piece) return std::move(*piece);
    if (piece.error().kind == http_client::HttpErrorKind::cancelled) return std::unexpected(ProviderError::cancelled());
    return std::unexpected(ProviderError::transient(fmt::format("Transport error: {}", piece.error().message)));
  }

  http_client::HttpResponse response_;
  support::CancelToken cancel_;
  std::chrono::milliseconds idle_limit_;
  std::chrono::milliseconds waited_{};  // in reads since the reply last moved on
};

class SseFrames final : public decode::FrameSource {
 public:
  SseFrames(std::unique_ptr<BodySource> body, std::optional<std::string> content_type)
      : body_(std::move(body)), media_(media_type(content_type)) {}

  std::expected<std::optional<std::string_view>, ProviderError> next_frame() override {
    for (;;) {
      if (auto event = parser_.next_event()) {
        if (!seen_event_) {
          seen_event_ = true;
          sample_ = std::string();
        }
        if (body_ && event->type != "ping") body_->moved_on();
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
        if (auto instead = instead_of_events()) failure_ = std::move(*instead);
        continue;
      }
      if (!seen_event_ && sample_.size() < kSampleBytes) {
        sample_.append(std::string_view(**piece).substr(0, kSampleBytes - sample_.size()));
      }
      if (auto fed = parser_.feed(**piece); !fed) {
        failure_ = ProviderError::transient(fed.error().display());
        if (may_be_no_event_stream()) read_rest_of_sample();
        if (auto instead = instead_of_events()) failure_ = std::move(*instead);
        body_.reset();
      }
    }
  }

 private:
  // A body that ends, or breaks the format, before its first event is
  // described for what it is unless it said it was an event stream: a proxy's
  // page or a JSON answer otherwise looks like an empty reply.
  bool may_be_no_event_stream() const {
    return !seen_event_ && !parser_.has_event() && media_ != "text/event-stream";
  }

  // The description of a body that broke the format must not depend on
  // where its pieces happened to end, so the sample is read on to its full
  // length (or the body's end) rather than stopping with the failing piece.
  void read_rest_of_sample() {
    while (sample_.size() < kSampleBytes) {
      auto piece = body_->read_some();
      if (!piece || !*piece) return;
      sample_.append(std::string_view(**piece).substr(0, kSampleBytes - sample_.size()));
    }
  }

  std::optional<ProviderError> instead_of_events() const {
    if (!may_be_no_event_stream()) return std::nullopt;
    if (support::utf8::trim_white_space(sample_).empty()) return std::nullopt;
    return not_an_event_stream(media_, sample_);
  }

  std::unique_ptr<BodySource> body_;
  std::string media_;
  std::string sample_;  // the start of the body, until the first event
  bool seen_event_ = false;
  support::SseParser parser_;
  std::string current_;
  std::optional<ProviderError> failure_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<BodySource> http_body(http_client::HttpResponse response, support::CancelToken cancel,
                                      std::chrono::milliseconds idle_limit) {
  return std::make_unique<HttpBody>(std::move(response), std::move(cancel), idle_limit);
}

decode::FrameSourcePtr sse_frames(std::unique_ptr<BodySource> body, std::optional<std::string> content_type) {
  return std::make_unique<SseFrames>(std::move(body), std::move(content_type));
}

}  // namespace vesk::wire
