/*
 * Turns provider and registry failures into the texts shown to users: message() puts the kind's
 * prefix and the error's text first, then adds who answered.
 */
#include "provider-api/provider_error.hpp"

#include <array>

#include <fmt/format.h>

namespace vesk::provider_api {

std::string ProviderError::message() const {
  std::string shown = kind_text();
  if (!answered.empty()) {
    shown += ' ';
    shown += answered;
  }
  return shown;
}

std::string ProviderError::kind_text() const {
  switch (kind) {
    case Unauthorized:
      return fmt::format("authentication failed: {}", text);
    case RateLimited:
      // RateLimited ignores text; it shows the wait only when the vendor gave one.
      return retry_after_millis ? fmt::format("rate limited (retry after {}ms)", *retry_after_millis)
                                : std::string("rate limited");
    case Transient:
      return fmt::format("transient provider failure: {}", text);
    case InvalidRequest:
      return fmt::format("invalid request: {}", text);
    case NotEntitled:
      return fmt::format("account not entitled: {}", text);
    case UnknownModel:
      return fmt::format("unknown model `{}`", text);
    case Protocol:
      return fmt::format("malformed provider response: {}", text);
    case Cancelled:
      return "cancelled";
  }
  // Reached only for a kind value outside the enumerators; the raw text is shown.
  return text;
}

std::string_view ProviderError::kind_name() const {
  // Indexed by kind, so the order must match the Kind enumerators; a value past the end gives
  // "Unknown".
  static constexpr std::array<std::string_view, 8> kNames = {
      "Unauthorized", "RateLimited", "Transient", "InvalidRequest", "NotEntitled", "UnknownModel", "Protocol",
      "Cancelled"};
  return kind < kNames.size() ? kNames[kind] : std::string_view("Unknown");
}

std::string RouteError::message() const {
  switch (kind) {
    case Unknown:
      return fmt::format("no provider is registered for route `{}`", route);
    case Duplicate:
      return fmt::format("route `{}` is already registered", route);
    case Ambiguous:
      return fmt::format("no provider configured and {} are available; set one explicitly", route);
  }
  return route;
}

}  // namespace vesk::provider_api
