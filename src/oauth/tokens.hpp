// Token answers and the token endpoint client shared by the codex and zozi
// sign-ins: every grant (authorization code, device code, refresh) is one
// POST whose answer is sorted into granted, refused (an OAuth error) or
// failed. Answers are read up to 1 MiB; the exchange is limited to 15 s on the
// injected clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "auth-api/auth_error.hpp"
#include "credentials/vendor_auth.hpp"
#include "http-client/http_client.hpp"
#include "support/cancel_token.hpp"
#include "support/clock.hpp"
#include "support/json_node.hpp"

namespace vesk::oauth {

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;

  // The stored set: the answer's refresh token, else `fallback_refresh`;
  // expires_at = now + expires_in when the answer has one, the latest time
  // there is when that sum passes it.
  credentials::AuthTokens into_tokens(std::optional<std::string> fallback_refresh,
                                      std::optional<std::string> account_id, std::optional<std::string> issuer,
                                      std::int64_t now) &&;
};

// How the optional members of a grant are read. The vendors' sign-ins refuse
// a grant whose refresh_token or expires_in has the wrong type or range; an
// MCP server's grant keeps its token and leaves out what it cannot use.
enum class GrantMembers { strict, drop_unusable };

// The one reader of a token endpoint's granted answer: none when it holds no
// text access token, or (strict) when any member is malformed.
std::optional<TokenResponse> read_grant(const support::json::Node& answer, GrantMembers members);

struct TokenError {
  std::string error;
  std::optional<std::string> error_description;
};

struct TokenOutcome {
  std::variant<TokenResponse, TokenError, auth_api::AuthError> value;
};

// Whole seconds since the epoch on the clock's wall time (0 before the epoch).
std::int64_t epoch_seconds(const support::Clock& clock);
// The access token's "exp" claim, else the stored expiry.
std::optional<std::int64_t> expires_at(const credentials::AuthTokens& tokens);
// Known expiry at most now + skew.
bool is_stale(const credentials::AuthTokens& tokens, std::int64_t skew, std::int64_t now);

inline constexpr std::size_t kMaxAnswer = 1 << 20;
inline constexpr auto kTokenTimeLimit = std::chrono::seconds(15);

struct HttpContext {
  std::shared_ptr<http_client::HttpClient> client;
  std::shared_ptr<support::Clock> clock;
};

// One POST of `body` (form or JSON, as `content_type` says) with no
// authorization header.
TokenOutcome post_token(const HttpContext& http, const std::string& url, std::string body,
                        std::string_view content_type, const support::CancelToken& cancel);
// Refused becomes Rejected with the description, else the code.
std::expected<TokenResponse, auth_api::AuthError> terminal(TokenOutcome outcome);

// Reads a JSON answer of at most 1 MiB under the time limit. `what` names the
// endpoint in errors ("device authorization", "discovery").
struct Answer {
  int status = 0;
  std::string body;
};
enum class AnswerFailure { unreachable, truncated, too_large };
std::expected<Answer, std::pair<AnswerFailure, std::string>> fetch(const HttpContext& http,
                                                                   http_client::HttpRequest request,
                                                                   support::Clock::duration limit,
                                                                   const support::CancelToken& cancel);

}  // namespace vesk::oauth
