/*
 * Runs the OAuth device authorization grant. authorize posts the client id and scope to the device
 * endpoint and checks the answer. run_device_flow then shows the code and loops, sleeping on the
 * injected clock and polling the token endpoint. The poll interval and the overall budget are
 * counted in slept seconds only, not in time spent on requests, and each token-endpoint refusal
 * code decides whether to keep polling, slow down or stop with an error.
 */
#include "oauth/device_flow.hpp"

#include <fmt/format.h>

#include "oauth/form.hpp"
#include "support/json_reader.hpp"

namespace vesk::oauth {

namespace json = support::json;
using auth_api::AuthError;
using std::chrono::seconds;

namespace {

struct DeviceAuthorization {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::uint64_t> interval;
};

json::Read<void> read_json(const json::Node& node, DeviceAuthorization& out) {
  return json::read_record(node, {.expecting = "struct DeviceAuthorization"},
                           {json::required("device_code", out.device_code), json::required("user_code", out.user_code),
                            json::required("verification_uri", out.verification_uri),
                            json::optional("verification_uri_complete", out.verification_uri_complete),
                            json::optional("expires_in", out.expires_in), json::optional("interval", out.interval)});
}

// Accepts only non-empty ASCII letters, digits and hyphens, so the code shown to the person cannot
// carry escape or control characters.
bool is_user_code(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

AuthError other(std::string text) { return AuthError{AuthError::Other{std::move(text)}}; }

// Ten years: anything longer is an issuer's nonsense and is cut, so the sums
// below stay far from overflow.
constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;

std::expected<DeviceAuthorization, AuthError> authorize(const DeviceFlow& flow, const HttpContext& http,
                                                        const support::CancelToken& cancel) {
  http_client::HttpRequest request{"POST",
                                   flow.device_code_url,
                                   {{"Content-Type", "application/x-www-form-urlencoded"}},
                                   form_encode(Form{{"client_id", flow.client_id}, {"scope", flow.scope}})};
  // No limit of its own beyond the generous one every answer has.
  auto answer = fetch(http, std::move(request), std::chrono::minutes(5), cancel);
  if (!answer) {
    // A failed fetch after cancellation is reported as a cancel, whatever the transport said.
    if (cancel.cancelled()) return std::unexpected(AuthError{AuthError::Cancelled{}});
    switch (answer.error().first) {
      case AnswerFailure::unreachable: return std::unexpected(other("device authorization unreachable: " + answer.error().second));
      case AnswerFailure::too_large:
        return std::unexpected(other(fmt::format("device authorization endpoint {} answered with more than 1 MiB",
                                                 flow.device_code_url)));
      case AnswerFailure::truncated: return std::unexpected(other("device authorization response was unreadable"));
    }
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(other(fmt::format("device authorization refused with HTTP {}", answer->status)));
  }
  // device_code, user_code and verification_uri must be present; the other fields may be missing.
  auto read = json::read_text<DeviceAuthorization>(answer->body);
  if (!read) return std::unexpected(other("device authorization response was unreadable"));
  if (!is_user_code(read->user_code)) return std::unexpected(other("device authorization returned a malformed user code"));
  return std::move(*read);
}

}  // namespace

std::expected<credentials::AuthTokens, AuthError> run_device_flow(const DeviceFlow& flow, const HttpContext& http,
                                                                  support::Clock& delay, auth_api::LoginUi& ui,
                                                                  const support::CancelToken& cancel) {
  auto device = authorize(flow, http, cancel);
  if (!device) return std::unexpected(std::move(device.error()));
  ui.show_device_code(device->user_code, device->verification_uri);
  if (device->verification_uri_complete) ui.open_browser(*device->verification_uri_complete);
  ui.notice("waiting for authorization");

  // The interval is 5 seconds when absent and otherwise clamped to 1..kLongest, so a 0 from the
  // issuer still waits one second.
  std::uint64_t interval = device->interval ? std::max<std::uint64_t>(1, std::min(*device->interval, kLongest)) : 5;
  // The budget is expires_in or 600 seconds, capped at kLongest and never below the interval, so
  // at least one poll happens. With interval 5 and expires_in 12, polls run at 5 and 10, and the
  // third sleep reaches 15 > 12, which expires without polling.
  const std::uint64_t budget = std::max(device->expires_in ? std::min(*device->expires_in, kLongest) : 600, interval);
  std::uint64_t elapsed = 0;
  const std::uint64_t step = static_cast<std::uint64_t>(flow.slow_down_step.count());
  const auto expired = [] { return other("the device code expired before it was approved"); };

  for (;;) {
    // A false return means the sleep was cut short by the cancel token.
    if (!delay.sleep_for(seconds(interval), cancel)) return std::unexpected(AuthError{AuthError::Cancelled{}});
    elapsed += interval;
    if (elapsed > budget) return std::unexpected(expired());
    const Form poll{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                    {"device_code", device->device_code},
                    {"client_id", flow.client_id}};
    // token_url is called afresh for each poll.
    TokenOutcome outcome =
        post_token(http, flow.token_url(), form_encode(poll), "application/x-www-form-urlencoded", cancel);
    if (auto* granted = std::get_if<TokenResponse>(&outcome.value)) {
      // The expiry is computed against the HTTP context's clock, not the delay clock used for
      // pauses.
      return std::move(*granted).into_tokens(std::nullopt, std::nullopt, flow.issuer, epoch_seconds(*http.clock));
    }
    if (auto* failed = std::get_if<AuthError>(&outcome.value)) {
      // Cancellation takes precedence over the transport error it may have caused.
      if (cancel.cancelled()) return std::unexpected(AuthError{AuthError::Cancelled{}});
      return std::unexpected(std::move(*failed));
    }
    const auto& refused = std::get<TokenError>(outcome.value);
    if (refused.error == "authorization_pending") continue;
    if (refused.error == "slow_down") {
      // Each slow_down adds slow_down_step to the interval for all later polls: starting from 5
      // with the default step, polls land at 5, 15 and 30 seconds.
      interval = std::min(interval + step, kLongest);
      ui.notice("the issuer asked us to poll less often");
      continue;
    }
    // The person declining is reported as a cancelled sign-in rather than a rejection.
    if (refused.error == "access_denied") return std::unexpected(AuthError{AuthError::Cancelled{}});
    if (refused.error == "expired_token") return std::unexpected(expired());
    // Any other refusal ends the flow, with the issuer's description when it gave one, else the
    // bare error code.
    return std::unexpected(AuthError{AuthError::Rejected{refused.error_description.value_or(refused.error)}});
  }
}

}  // namespace vesk::oauth
