/*
 * Posts one grant to a token endpoint and sorts the answer into a grant, an OAuth refusal or a
 * failure. fetch reads the status and then the body piece by piece, under one deadline and within
 * kMaxAnswer. post_token maps failures to Other errors, reads a 2xx answer strictly with
 * read_grant and sanitizes a refusal's text, and terminal turns the outcome into an expected. The
 * expiry helpers compare token lifetimes in whole epoch seconds.
 */
#include "oauth/tokens.hpp"

#include <limits>

#include <fmt/format.h>

#include "oauth/claims.hpp"
#include "oauth/form.hpp"
#include "support/deadline.hpp"
#include "support/json_reader.hpp"

namespace vesk::oauth {

namespace json = support::json;
using auth_api::AuthError;

json::Read<void> read_json(const json::Node& node, TokenResponse& out) {
  return json::read_record(node, {.expecting = "struct TokenResponse"},
                           {json::required("access_token", out.access_token),
                            json::optional("refresh_token", out.refresh_token),
                            json::optional("expires_in", out.expires_in)});
}

json::Read<void> read_json(const json::Node& node, TokenError& out) {
  return json::read_record(node, {.expecting = "struct TokenError"},
                           {json::required("error", out.error),
                            json::optional("error_description", out.error_description)});
}

credentials::AuthTokens TokenResponse::into_tokens(std::optional<std::string> fallback_refresh,
                                                   std::optional<std::string> account_id,
                                                   std::optional<std::string> issuer, std::int64_t now) && {
  credentials::AuthTokens tokens;
  tokens.access_token = std::move(access_token);
  // A refresh answer that leaves out refresh_token keeps the one passed in.
  tokens.refresh_token = refresh_token ? std::move(refresh_token) : std::move(fallback_refresh);
  tokens.account_id = std::move(account_id);
  tokens.issuer = std::move(issuer);
  if (expires_in) {
    std::int64_t sum = 0;
    // The sum saturates: now 100 with expires_in INT64_MAX gives INT64_MAX, while a negative
    // expires_in gives a time already past.
    const bool past_the_end = __builtin_add_overflow(now, *expires_in, &sum);
    tokens.expires_at = past_the_end ? std::numeric_limits<std::int64_t>::max() : sum;
  }
  return tokens;
}

std::optional<TokenResponse> read_grant(const json::Node& answer, GrantMembers members) {
  TokenResponse grant;
  if (members == GrantMembers::strict) {
    if (!read_json(answer, grant)) return std::nullopt;
    return grant;
  }
  // The lenient path requires only a string access_token and drops optional members of the wrong
  // type.
  const auto* access = answer.is_object() ? answer.find("access_token") : nullptr;
  if (!access || !access->is_string()) return std::nullopt;
  grant.access_token = access->as_string();
  if (const auto* r = answer.find("refresh_token"); r && r->is_string()) grant.refresh_token = r->as_string();
  if (const auto* e = answer.find("expires_in")) {
    // A negative lifetime is taken as given (the token is already stale); a
    // fraction or a number past the signed range says nothing usable.
    if (e->kind() == json::Node::Kind::number_integer) grant.expires_in = e->as_integer();
    // An unsigned value of 2^63 or more does not fit the signed field and is dropped.
    if (e->kind() == json::Node::Kind::number_unsigned &&
        e->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      grant.expires_in = static_cast<std::int64_t>(e->as_unsigned());
    }
  }
  return grant;
}

std::int64_t epoch_seconds(const support::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // duration_cast truncates toward zero, and times before the epoch clamp to 0.
  return seconds < 0 ? 0 : seconds;
}

std::optional<std::int64_t> expires_at(const credentials::AuthTokens& tokens) {
  if (auto claims = read_claims(tokens.access_token); claims && claims->exp) return claims->exp;
  return tokens.expires_at;
}

bool is_stale(const credentials::AuthTokens& tokens, std::int64_t skew, std::int64_t now) {
  const auto expiry = expires_at(tokens);
  // No known expiry never counts as stale; an expiry of 1000 with now 940 and skew 60 is stale,
  // because 1000 <= 1000.
  return expiry && *expiry <= now + skew;
}

std::expected<Answer, std::pair<AnswerFailure, std::string>> fetch(const HttpContext& http,
                                                                   http_client::HttpRequest request,
                                                                   support::Clock::duration limit,
                                                                   const support::CancelToken& cancel) {
  auto deadline = support::Deadline::start(http.clock, http.clock->now() + limit, cancel);
  if (!deadline) {
    return std::unexpected(std::pair{AnswerFailure::unreachable, "could not time the request: " + deadline.error()});
  }
  auto describe = [&](const http_client::HttpError& error) {
    // After the deadline, any client error is reported as the time limit in whole seconds, for
    // example "no answer within 15 s".
    if (deadline->passed()) {
      return fmt::format("no answer within {} s",
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    return error.message;
  };
  auto response = http.client->send(std::move(request), deadline->token());
  if (!response) return std::unexpected(std::pair{AnswerFailure::unreachable, describe(response.error())});
  Answer answer{response->status(), {}};
  for (;;) {
    auto piece = response->read_some(deadline->token());
    if (!piece) return std::unexpected(std::pair{AnswerFailure::truncated, describe(piece.error())});
    // An empty piece marks the end of the body.
    if (!*piece) break;
    answer.body += **piece;
    // The check runs after appending, so one piece may carry the body past the limit before the
    // read stops; too_large carries no message.
    if (answer.body.size() > kMaxAnswer) return std::unexpected(std::pair{AnswerFailure::too_large, std::string()});
  }
  return answer;
}

TokenOutcome post_token(const HttpContext& http, const std::string& url, std::string body,
                        std::string_view content_type, const support::CancelToken& cancel) {
  http_client::HttpRequest request{"POST", url, {{"Content-Type", std::string(content_type)}}, std::move(body)};
  auto answer = fetch(http, std::move(request), kTokenTimeLimit, cancel);
  if (!answer) {
    switch (answer.error().first) {
      case AnswerFailure::unreachable:
        return {AuthError{AuthError::Other{"token endpoint unreachable: " + answer.error().second}}};
      case AnswerFailure::truncated:
        return {AuthError{AuthError::Other{"token endpoint response truncated: " + answer.error().second}}};
      case AnswerFailure::too_large:
        return {AuthError{AuthError::Other{fmt::format("token endpoint {} answered with more than 1 MiB", url)}}};
    }
  }
  if (answer->status >= 200 && answer->status <= 299) {
    auto body = json::parse(answer->body);
    auto granted = body ? read_grant(*body, GrantMembers::strict) : std::nullopt;
    if (!granted) return {AuthError{AuthError::Other{"token endpoint returned an unreadable grant"}}};
    return {std::move(*granted)};
  }
  auto refused = json::read_text<TokenError>(answer->body);
  // An error answer that does not read as a TokenError still becomes a refusal, coded from its
  // status, such as http_503.
  if (!refused) return {TokenError{fmt::format("http_{}", answer->status), std::nullopt}};
  // The vendor's words reach the terminal: no control characters in them.
  refused->error = terminal_safe(refused->error);
  if (refused->error_description) refused->error_description = terminal_safe(*refused->error_description);
  return {std::move(*refused)};
}

std::expected<TokenResponse, AuthError> terminal(TokenOutcome outcome) {
  if (auto* granted = std::get_if<TokenResponse>(&outcome.value)) return std::move(*granted);
  if (auto* refused = std::get_if<TokenError>(&outcome.value)) {
    // The description is used when present, otherwise the error code.
    return std::unexpected(AuthError{AuthError::Rejected{refused->error_description.value_or(refused->error)}});
  }
  return std::unexpected(std::get<AuthError>(std::move(outcome.value)));
}

}  // namespace vesk::oauth
