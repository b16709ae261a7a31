// Which ProviderError a failed exchange with a vendor becomes. The wire client
// runs check_status on every response and transport_error on every failure of
// the HTTP client; the kind decides whether the core refreshes the credential,
// waits and retries, or gives up.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http-client/http_client.hpp"
#include "provider-api/provider_error.hpp"
#include "support/cancel_token.hpp"

namespace vesk::wire::http {

// The most of an error body that is read for its detail; a vendor cannot make
// us hold more than this for one failed request.
inline constexpr std::size_t kMaxErrorBody = 4u << 20;

// Passes a 2xx response on unchanged; any other status reads the body and
// becomes the error of its status.
std::expected<http_client::HttpResponse, provider_api::ProviderError> check_status(http_client::HttpResponse response,
                                                                                   const support::CancelToken& cancel);

// The error for a status outside 200-299, given the body and the retry-after
// delay, which a 429 and a 529 (overloaded) carry.
provider_api::ProviderError status_error(int status, std::string_view body, std::optional<std::uint64_t> retry_after);

// An unknown-model error of a 404 names the model that was asked for and the
// address that answered, with the server's own words after them: the body of
// a server that lacks the route at all ("404 page not found") names neither,
// and a wrong base_url would read as a wrong model; when the words are not
// about a model and the path has no version piece ("v1"), the answer adds
// that base_url usually lacks one. The address is shown without user,
// password or query. Other errors pass unchanged.
provider_api::ProviderError name_unknown_model(provider_api::ProviderError error, std::string_view model,
                                               std::string_view url);

// A 404 to a request that names no model (a listing) says the address has
// nothing there, naming it, not that a model is unknown: the server's words
// ("404 page not found") are no model id. Other errors pass unchanged.
provider_api::ProviderError name_missing_resource(provider_api::ProviderError error, std::string_view url);

// Timeouts, connection failures and failures while sending are Transient; a
// cancellation is Cancelled; anything else (an unbuildable request, a broken
// body) is Protocol. The text is the HTTP client's own.
provider_api::ProviderError transport_error(const http_client::HttpError& error);

// The vendor's message out of an error body ("error" as a string, or its
// "message"; else a top-level "message"); else the body trimmed.
std::string error_detail(std::string_view body);

// The first retry-after header as whole milliseconds (decimal seconds only;
// dates, negative and non-finite values give nothing).
std::optional<std::uint64_t> retry_after_millis(const http_client::HttpHeaders& headers);
std::optional<std::uint64_t> retry_after_millis(std::string_view value);

// Whether a 403 body reads as a credential problem rather than a missing entitlement.
bool names_an_auth_failure(std::string_view body);

}  // namespace vesk::wire::http
