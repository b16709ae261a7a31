/*
 * Sends requests to an API base URL in one of three wire formats and turns streamed replies into
 * chunk streams. stream_with_headers builds the format's JSON body and posts it with event-stream
 * accept and authorization headers. It then chains the response through http_body, sse_frames, the
 * format's decoder and restore_tool_names. fetch, fetch_with and post share authorize and
 * send_for_text to return whole bodies as text. A failure to create the HTTP client is kept at
 * construction and reported by every send.
 */
#include "wire/wire_client.hpp"

#include <nlohmann/json.hpp>

#include "wire/chat_completions_body.hpp"
#include "wire/chat_completions_decoder.hpp"
#include "wire/body_parts.hpp"
#include "wire/http_status.hpp"
#include "wire/messages_body.hpp"
#include "wire/messages_decoder.hpp"
#include "wire/responses_body.hpp"
#include "wire/responses_decoder.hpp"
#include "wire/sse_frames.hpp"
#include "wire/tool_names.hpp"

namespace vesk::wire {

namespace {

using provider_api::ProviderError;
using provider_api::WireFormat;

// Trailing slashes are dropped so that paths starting with '/' join cleanly: ".../v1//" plus
// "/messages" gives ".../v1/messages".
std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

ProviderError custom_unsupported() {
  return ProviderError::invalid_request("this provider declares a custom wire format and cannot use the shared client");
}

std::string_view stream_path(WireFormat wire) {
  switch (wire) {
    case WireFormat::ChatCompletions:
      return "/chat/completions";
    case WireFormat::Responses:
      return "/responses";
    case WireFormat::Messages:
      return "/messages";
    case WireFormat::Custom:
      break;
  }
  // Custom has no shared path and gets an empty view; stream_with_headers rejects Custom before it
  // would use one.
  return {};
}

WireClient::WireClient(std::string base_url, std::shared_ptr<const auth_api::AuthProvider> auth,
                       std::shared_ptr<const http_client::HttpClient> http,
                       std::optional<http_client::HttpError> http_failure)
    : base_url_(trim_trailing_slashes(std::move(base_url))),
      http_(std::move(http)),
      auth_(std::move(auth)),
      http_failure_(std::move(http_failure)) {}

WireClient WireClient::create(std::string base_url, std::shared_ptr<const auth_api::AuthProvider> auth) {
  auto http = http_client::HttpClient::create();
  // A failure to create the client does not stop construction: http_ stays null and the error is
  // kept for send to return on every call.
  if (!http) return WireClient(std::move(base_url), std::move(auth), nullptr, std::move(http.error()));
  return WireClient(std::move(base_url), std::move(auth), std::move(*http), std::nullopt);
}

WireClient WireClient::with_http_client(std::string base_url, std::shared_ptr<const auth_api::AuthProvider> auth,
                                        std::shared_ptr<const http_client::HttpClient> http) {
  return WireClient(std::move(base_url), std::move(auth), std::move(http), std::nullopt);
}

std::expected<void, ProviderError> WireClient::authorize(http_client::HttpRequest& request,
                                                         const support::CancelToken& cancel) const {
  // Configured extra headers are added even without an auth provider, always after any headers
  // already on the request and before the provider's own.
  for (const auto& header : extra_headers_) request.headers.push_back(header);
  if (!auth_) return {};
  auto headers = auth_->headers(cancel);
  // If the provider cannot produce credentials, the call fails as Unauthorized and nothing is
  // sent.
  if (!headers) return std::unexpected(ProviderError::unauthorized(headers.error().message()));
  for (auto& [name, value] : headers->pairs) request.headers.push_back({std::move(name), std::move(value)});
  return {};
}

std::expected<http_client::HttpResponse, ProviderError> WireClient::send(http_client::HttpRequest request,
                                                                         const support::CancelToken& cancel) const {
  // This is checked first because http_ is null whenever http_failure_ is set.
  if (http_failure_) return std::unexpected(http::transport_error(*http_failure_));
  // A call that is already cancelled fails before anything is sent.
  if (cancel.cancelled()) return std::unexpected(ProviderError::cancelled());
  // The HTTP client checks every header (no CR, LF or other control
  // characters) before it connects, so a bad configured header or token
  // fails here as an unbuildable request and never reaches the wire.
  auto response = http_->send(std::move(request), cancel);
  if (!response) return std::unexpected(http::transport_error(response.error()));
  // Status checking is left to http::check_status, which takes the cancel token along with the
  // response.
  return http::check_status(std::move(*response), cancel);
}

std::expected<std::string, ProviderError> WireClient::send_for_text(http_client::HttpRequest request,
                                                                    const support::CancelToken& cancel) const {
  auto response = send(std::move(request), cancel);
  if (!response) return std::unexpected(std::move(response.error()));
  auto body = response->read_all(cancel);
  if (!body) {
    // A cancelled read stays Cancelled; any other failure while reading the body becomes a
    // Protocol error carrying the client's message.
    if (body.error().kind == http_client::HttpErrorKind::cancelled) return std::unexpected(ProviderError::cancelled());
    return std::unexpected(ProviderError::protocol(body.error().message));
  }
  return std::move(*body);
}

std::expected<provider_api::ChunkStreamPtr, ProviderError> WireClient::stream(WireFormat wire,
                                                                              provider_api::ModelRequest request,
                                                                              support::CancelToken cancel) const {
  return stream_with_headers(wire, std::move(request), {}, std::move(cancel));
}

std::expected<provider_api::ChunkStreamPtr, ProviderError> WireClient::stream_with_headers(
    WireFormat wire, provider_api::ModelRequest request, http_client::HttpHeaders headers,
    support::CancelToken cancel) const {
  // Custom is rejected before any work is done, so the Custom cases in the switches below never
  // run.
  if (wire == WireFormat::Custom) return std::unexpected(custom_unsupported());
  // for_request depends only on the request, so these are the names the body builders write. They
  // are kept to map the names in the reply back to ids.
  tool_names::ToolNames names = tool_names::ToolNames::for_request(request);

  nlohmann::ordered_json body;
  switch (wire) {
    case WireFormat::ChatCompletions:
      body = chat_completions::chat_completions_body(request, true);
      break;
    case WireFormat::Responses:
      body = responses::responses_body(request, true, omit_limits_);
      break;
    case WireFormat::Messages:
      body = messages::messages_body_with_cache(request, true, prompt_cache_ttl_);
      break;
    case WireFormat::Custom:
      break;
  }

  http_client::HttpRequest http_request;
  http_request.method = "POST";
  const std::string url = base_url_ + std::string(stream_path(wire));
  http_request.url = url;
  http_request.headers.push_back({"accept", "text/event-stream"});
  http_request.headers.push_back({"content-type", "application/json"});
  // The anthropic-version header goes only on Messages requests.
  if (wire == WireFormat::Messages) http_request.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  // Caller headers come after the fixed ones and before those authorize appends.
  for (auto& header : headers) http_request.headers.push_back(std::move(header));
  http_request.body = body_text(body);
  // From here only the serialised text in http_request.body is used, so the JSON tree is released.
  body = nullptr;
  if (auto ok = authorize(http_request, cancel); !ok) return std::unexpected(std::move(ok.error()));

  auto response = send(std::move(http_request), cancel);
  // A send failure is passed to http::name_unknown_model together with the model and the URL.
  if (!response) return std::unexpected(http::name_unknown_model(std::move(response.error()), request.model, url));

  std::optional<std::string> content_type;
  // The content type is copied before the response is moved into http_body; sse_frames uses it to
  // describe a body that is not an event stream.
  if (auto type = response->header("content-type")) content_type.emplace(*type);
  // The idle limit comes from the client's settings; zero means none.
  auto reply = http_body(std::move(*response), std::move(cancel), http_->settings().stream_idle_timeout);
  auto frames = sse_frames(std::move(reply), std::move(content_type));
  provider_api::ChunkStreamPtr decoded;
  switch (wire) {
    case WireFormat::ChatCompletions:
      decoded = decode::make_stream<chat_completions::Decoder>(std::move(frames));
      break;
    case WireFormat::Responses:
      decoded = decode::make_stream<responses::Decoder>(std::move(frames));
      break;
    case WireFormat::Messages:
    // Custom shares the Messages branch only to keep the switch complete, since the early return
    // keeps it from getting here.
    case WireFormat::Custom:
      decoded = decode::make_stream<messages::Decoder>(std::move(frames));
      break;
  }
  // The renaming stage wraps the decoder last, so the decoders work with wire names while the
  // caller sees request ids.
  return tool_names::restore_tool_names(std::move(decoded), std::move(names));
}

std::expected<std::string, ProviderError> WireClient::fetch(std::string_view path, support::CancelToken cancel) const {
  // Passing ChatCompletions means no anthropic-version header is added.
  return fetch_with(path, WireFormat::ChatCompletions, std::move(cancel));
}

std::expected<std::string, ProviderError> WireClient::fetch_with(std::string_view path, WireFormat wire,
                                                                 support::CancelToken cancel) const {
  http_client::HttpRequest request;
  request.method = "GET";
  request.url = base_url_ + std::string(path);
  if (wire == WireFormat::Messages) request.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  if (auto ok = authorize(request, cancel); !ok) return std::unexpected(std::move(ok.error()));
  // The URL is copied before the request is moved so that it can be given to name_missing_resource
  // on failure.
  const std::string url = request.url;
  auto text = send_for_text(std::move(request), cancel);
  if (!text) return std::unexpected(http::name_missing_resource(std::move(text.error()), url));
  return text;
}

std::expected<std::string, ProviderError> WireClient::post(std::string_view path, std::string body,
                                                           support::CancelToken cancel) const {
  http_client::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(path);
  request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(body);
  if (auto ok = authorize(request, cancel); !ok) return std::unexpected(std::move(ok.error()));
  // Unlike fetch_with, this sets no anthropic-version header and returns errors as they come,
  // without passing them to name_missing_resource.
  return send_for_text(std::move(request), cancel);
}

}  // namespace vesk::wire
