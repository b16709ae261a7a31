#include "wire/http_status.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "http-client/http_url.hpp"
#include "support/ascii.hpp"
#include "support/json_node.hpp"
#include "support/utf8.hpp"

namespace vesk::wire::http {

namespace {

using provider_api::ProviderError;

// The last member under `key`, as a parser that keeps the last duplicate sees it.
const support::json::Node* member(const support::json::Node& object, std::string_view key) {
  const support::json::Node* found = nullptr;
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object.key(i) == key) found = &object[i];
  }
  return found;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: sign, digits with an optional fraction (either side may be
// empty but not both), an optional exponent.
bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::uint64_t saturating_millis(double seconds) {
  constexpr double kTwo64 = 18446744073709551616.0;
  if (seconds >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  const double whole = std::floor(seconds);
  const auto secs = static_cast<std::uint64_t>(whole);
  // Nanoseconds rounded to nearest, ties to even (the default rounding mode).
  auto nanos = static_cast<std::uint64_t>(std::nearbyint(static_cast<long double>(seconds - whole) * 1e9L));
  std::uint64_t carry = 0;
  if (nanos >= 1'000'000'000ULL) {
    nanos -= 1'000'000'000ULL;
    carry = 1;
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (secs > (max - carry) / 1000) return max;
  const std::uint64_t millis = (secs + carry) * 1000;
  const std::uint64_t extra = nanos / 1'000'000ULL;
  return millis > max - extra ? max : millis + extra;
}

// "at https://host/v1/models (…)", the address without user, password or query.
std::string at_address(std::string_view url, std::string answer) {
  auto address = http_client::parse_http_url(url);
  return address ? fmt::format("at {}{} {}", address->origin, address->path, answer) : answer;
}

// A piece of the path such as "v1" or "v1beta": the API version.
bool names_a_version(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (piece.size() > 1 && piece[0] == 'v' && is_digit(piece[1])) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Whether a 404's words are the server's about a model; a server without the
// route at all ("404 page not found") says nothing of one.
bool speaks_of_a_model(std::string_view detail, std::string_view model) {
  return (!model.empty() && detail.find(model) != std::string_view::npos) ||
         support::ascii::lower(detail).find("model") != std::string::npos;
}

}  // namespace

std::string error_detail(std::string_view body) {
  auto parsed = support::json::parse(body);
  if (parsed && parsed->is_object()) {
    if (const auto* error = member(*parsed, "error")) {
      if (error->is_string()) return error->as_string();
      if (error->is_object()) {
        if (const auto* message = member(*error, "message"); message && message->is_string()) {
          return message->as_string();
        }
      }
    } else if (const auto* message = member(*parsed, "message"); message && message->is_string()) {
      return message->as_string();
    }
  }
  if (!support::utf8::is_valid(body)) return std::string(support::utf8::trim_white_space(support::utf8::decode_lossy(body)));
  return std::string(support::utf8::trim_white_space(body));
}

std::optional<std::uint64_t> retry_after_millis(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
  }
  std::string_view text = support::utf8::trim_white_space(value);
  if (!is_decimal(text)) return std::nullopt;  // also refuses inf, nan and dates
  if (text.front() == '+') text.remove_prefix(1);
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow as infinity, which is refused.
    if (text.front() == '-') return std::nullopt;
    const bool negative_exponent =
        text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos;
    const bool below_one = text.starts_with("0.") || text.starts_with(".");
    if (negative_exponent || below_one) return 0;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  if (!std::isfinite(seconds)) return std::nullopt;
  if (seconds < 0) return std::nullopt;
  return saturating_millis(seconds);  // -0 compares equal to 0 and gives 0
}

std::optional<std::uint64_t> retry_after_millis(const http_client::HttpHeaders& headers) {
  auto value = http_client::find_header(headers, "retry-after");
  if (!value) return std::nullopt;
  return retry_after_millis(*value);
}

bool names_an_auth_failure(std::string_view body) {
  const std::string lower = support::ascii::lower(body);
  static constexpr std::string_view kPhrases[] = {"unauthenticated", "unauthorized", "invalid_api_key",
                                                  "invalid api key", "invalid_token", "invalid token",
                                                  "expired",         "missing",      "revoked"};
  for (std::string_view phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

ProviderError status_error(int status, std::string_view body, std::optional<std::uint64_t> retry_after) {
  if (status == 429) return ProviderError::rate_limited(retry_after);
  std::string detail = error_detail(body);
  switch (status) {
    case 400:
    case 422:
      return ProviderError::invalid_request(std::move(detail));
    case 401:
      return ProviderError::unauthorized(std::move(detail));
    case 402:
      return ProviderError::not_entitled(std::move(detail));
    case 403:
      return names_an_auth_failure(body) ? ProviderError::unauthorized(std::move(detail))
                                         : ProviderError::not_entitled(std::move(detail));
    case 404:
      return ProviderError::unknown_model(std::move(detail));
    default:
      break;
  }
  if (status >= 500 && status <= 599) {
    ProviderError error = ProviderError::transient(std::move(detail));
    // An overloaded server says how long to wait as a rate limit does; the
    // error keeps its own text.
    if (status == 529) error.retry_after_millis = retry_after;
    return error;
  }
  return ProviderError::protocol(fmt::format("provider returned HTTP {}: {}", status, detail));
}

ProviderError name_unknown_model(ProviderError error, std::string_view model, std::string_view url) {
  if (error.kind != ProviderError::UnknownModel) return error;
  std::string answer = error.text.empty() ? std::string("(the server answered 404)")
                                          : fmt::format("(the server answered 404: {})", error.text);
  // The model may well be served: the route is missing, which most often
  // means a base_url without the version in its path.
  const auto address = http_client::parse_http_url(url);
  if (!speaks_of_a_model(error.text, model) && address && !names_a_version(address->path)) {
    answer += "; if the model is right, `base_url` may lack the version in its path (`/v1` for most servers)";
  }
  error.answered = at_address(url, std::move(answer));
  error.text = std::string(model);
  return error;
}

ProviderError name_missing_resource(ProviderError error, std::string_view url) {
  if (error.kind != ProviderError::UnknownModel) return error;
  std::string answer = error.text.empty() ? std::string("(the server answered 404)")
                                          : fmt::format("(the server answered 404: {})", error.text);
  // Every listing lies under the API's version: an address without one most
  // often means a base_url that lacks it.
  if (const auto address = http_client::parse_http_url(url); address && !names_a_version(address->path)) {
    answer += "; `base_url` may lack the version in its path (`/v1` for most servers)";
  }
  ProviderError missing = ProviderError::protocol("nothing found");
  missing.answered = at_address(url, std::move(answer));
  return missing;
}

std::expected<http_client::HttpResponse, ProviderError> check_status(http_client::HttpResponse response,
                                                                     const support::CancelToken& cancel) {
  const int status = response.status();
  if (status >= 200 && status <= 299) return response;
  const auto retry_after = retry_after_millis(response.headers());
  std::string body;
  for (;;) {
    auto piece = response.read_some(cancel);
    if (!piece) {
      if (piece.error().kind == http_client::HttpErrorKind::cancelled)
        return std::unexpected(ProviderError::cancelled());
      body.clear();  // a body that cannot be read counts as empty
      break;
    }
    if (!*piece) break;
    body += **piece;
    if (body.size() >= kMaxErrorBody) {
      body.resize(kMaxErrorBody);
      break;
    }
  }
  return std::unexpected(status_error(status, body, retry_after));
}

ProviderError transport_error(const http_client::HttpError& error) {
  using K = http_client::HttpErrorKind;
  switch (error.kind) {
    case K::timeout:
    case K::connect:
    case K::send:
      return ProviderError::transient(error.message);
    case K::cancelled:
      return ProviderError::cancelled();
    case K::invalid_request:
    case K::receive:
    case K::other:
      return ProviderError::protocol(error.message);
  }
  return ProviderError::protocol(error.message);
}

}  // namespace vesk::wire::http
