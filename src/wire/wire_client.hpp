// WireClient: the one HTTP client through which every built-in provider talks
// to its vendor. stream() builds the body of the provider's wire format, posts
// it with the format's, the provider's and the sign-in headers, checks the
// status and returns the decoded reply with tool ids restored; fetch() and
// post() serve model listings and other authorised calls. Shared by reference
// between threads; nothing in it changes once the provider has built it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth-api/auth_provider.hpp"
#include "http-client/http_client.hpp"
#include "provider-api/info.hpp"
#include "provider-api/provider_error.hpp"
#include "provider-api/request.hpp"
#include "provider-api/settings.hpp"
#include "provider-api/stream_chunk.hpp"
#include "support/cancel_token.hpp"

namespace vesk::wire {

// The InvalidRequest error of a provider whose wire format is Custom.
provider_api::ProviderError custom_unsupported();

// The path each format posts to, appended to the base address.
std::string_view stream_path(provider_api::WireFormat wire);

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class WireClient {
 public:
  // With an HTTP client of default settings.
  static WireClient create(std::string base_url, std::shared_ptr<const auth_api::AuthProvider> auth);
  // With an HTTP client the caller built (its own proxy, CA file, timeouts).
  static WireClient with_http_client(std::string base_url, std::shared_ptr<const auth_api::AuthProvider> auth,
                                     std::shared_ptr<const http_client::HttpClient> http);

  // The base address with every trailing "/" removed.
  const std::string& base_url() const { return base_url_; }

  // Added to every request, before the sign-in headers (a declared provider's
  // configured headers).
  void set_extra_headers(http_client::HttpHeaders headers) { extra_headers_ = std::move(headers); }
  const http_client::HttpHeaders& extra_headers() const { return extra_headers_; }
  // Leaves "max_output_tokens" and "temperature" out of Responses bodies.
  void set_omit_limits(bool omit) { omit_limits_ = omit; }
  bool omit_limits() const { return omit_limits_; }
  void set_prompt_cache_ttl(provider_api::PromptCacheTtl ttl) { prompt_cache_ttl_ = ttl; }
  provider_api::PromptCacheTtl prompt_cache_ttl() const { return prompt_cache_ttl_; }

  // Posts the request and returns the reply stream once a 2xx status is in;
  // failures before that are the result. `cancel` also governs the stream.
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream(
      provider_api::WireFormat wire, provider_api::ModelRequest request, support::CancelToken cancel) const;
  // The same with headers for this request only, added after the format's own.
  std::expected<provider_api::ChunkStreamPtr, provider_api::ProviderError> stream_with_headers(
      provider_api::WireFormat wire, provider_api::ModelRequest request, http_client::HttpHeaders headers,
      support::CancelToken cancel) const;

  // An authorised GET of base_url + path; the body as text.
  std::expected<std::string, provider_api::ProviderError> fetch(std::string_view path,
                                                                support::CancelToken cancel) const;
  // The same, with "anthropic-version" for a Messages provider.
  std::expected<std::string, provider_api::ProviderError> fetch_with(std::string_view path,
                                                                     provider_api::WireFormat wire,
                                                                     support::CancelToken cancel) const;
  // An authorised POST of a JSON body to base_url + path; the body as text.
  std::expected<std::string, provider_api::ProviderError> post(std::string_view path, std::string body,
                                                               support::CancelToken cancel) const;

  // Appends the extra headers, then the sign-in headers; a sign-in failure is
  // Unauthorized and nothing may be sent.
  std::expected<void, provider_api::ProviderError> authorize(http_client::HttpRequest& request,
                                                             const support::CancelToken& cancel) const;

 private:
  WireClient(std::string base_url, std::shared_ptr<const auth_api::AuthProvider> auth,
             std::shared_ptr<const http_client::HttpClient> http, std::optional<http_client::HttpError> http_failure);

  std::expected<http_client::HttpResponse, provider_api::ProviderError> send(http_client::HttpRequest request,
                                                                             const support::CancelToken& cancel) const;
  std::expected<std::string, provider_api::ProviderError> send_for_text(http_client::HttpRequest request,
                                                                        const support::CancelToken& cancel) const;

  std::string base_url_;
  http_client::HttpHeaders extra_headers_;
  std::shared_ptr<const http_client::HttpClient> http_;
  std::shared_ptr<const auth_api::AuthProvider> auth_;
  bool omit_limits_ = false;
  provider_api::PromptCacheTtl prompt_cache_ttl_ = provider_api::PromptCacheTtl::off;
  // Why the default HTTP client could not be made; every request then fails with it.
  std::optional<http_client::HttpError> http_failure_;
};

}  // namespace vesk::wire
