// ProviderError, the one failure type of model providers (a kind and a text),
// and RouteError, the failure of the provider registry. The agent core decides
// what to do by the kind: refresh the credential, wait and retry, or give up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace vesk::provider_api {

struct ProviderError {
  enum Kind : std::uint8_t {
    Unauthorized,    // the credential was refused
    RateLimited,     // the vendor asked to wait (retry_after_millis when it said how long)
    Transient,       // may pass: server errors, timeouts, lost connections, early ends
    InvalidRequest,  // the vendor rejected the request as written
    NotEntitled,     // the account may not use this service or model
    UnknownModel,    // the vendor does not know the model
    Protocol,        // an answer outside the wire format, or an unexpected status
    Cancelled,       // the caller gave up
  };

  Kind kind = Protocol;
  std::string text;  // empty for RateLimited and Cancelled
  std::optional<std::uint64_t> retry_after_millis;
  // Which address answered and how, shown after the kind's text ("at
  // https://host/v1/chat/completions (the server answered 404)"); empty when
  // the error does not come from a status the vendor sent.
  std::string answered;

  static ProviderError unauthorized(std::string text) { return {Unauthorized, std::move(text), {}, {}}; }
  static ProviderError rate_limited(std::optional<std::uint64_t> millis) { return {RateLimited, {}, millis, {}}; }
  static ProviderError transient(std::string text) { return {Transient, std::move(text), {}, {}}; }
  static ProviderError invalid_request(std::string text) { return {InvalidRequest, std::move(text), {}, {}}; }
  static ProviderError not_entitled(std::string text) { return {NotEntitled, std::move(text), {}, {}}; }
  static ProviderError unknown_model(std::string text) { return {UnknownModel, std::move(text), {}, {}}; }
  static ProviderError protocol(std::string text) { return {Protocol, std::move(text), {}, {}}; }
  static ProviderError cancelled() { return {Cancelled, {}, {}, {}}; }

  // "authentication failed: …", "rate limited (retry after 1500ms)", "unknown model `…`", "cancelled", …,
  // then `answered` after a space when there is one.
  std::string message() const;
  // The kind's name: "Unauthorized", "RateLimited", …
  std::string_view kind_name() const;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;

 private:
  std::string kind_text() const;
};

struct RouteError {
  enum Kind : std::uint8_t {
    Unknown,    // no provider under the route
    Duplicate,  // the route was registered twice
    Ambiguous,  // no route chosen and several available (`route` lists them)
  };

  Kind kind = Unknown;
  std::string route;

  // "no provider is registered for route `x`", "route `x` is already registered",
  // "no provider configured and a, b are available; set one explicitly".
  std::string message() const;

  friend bool operator==(const RouteError&, const RouteError&) = default;
};

}  // namespace vesk::provider_api

template <>
struct fmt::formatter<vesk::provider_api::ProviderError> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Context>
  auto format(const vesk::provider_api::ProviderError& error, Context& ctx) const {
    std::string text = error.message();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<vesk::provider_api::RouteError> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Context>
  auto format(const vesk::provider_api::RouteError& error, Context& ctx) const {
    std::string text = error.message();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
