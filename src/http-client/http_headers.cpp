// Header lookup and the checks that keep a bad header from ever being sent.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "http-client/http_client.hpp"
#include "support/ascii.hpp"

namespace vesk::http_client {

namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// A name may itself hold the offending byte; show it without letting a CR or
// LF through to a log line or terminal.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (support::ascii::equal_ignoring_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::expected<void, HttpError> check_header(const HttpHeader& header) {
  if (!is_http_token(header.name)) {
    return std::unexpected(
        HttpError{HttpErrorKind::invalid_request, fmt::format("invalid header name `{}`", printable(header.name))});
  }
  for (unsigned char c : header.value) {
    // Visible ASCII, space and tab: a CR or LF here would let the value write
    // further headers of its own.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) {
      return std::unexpected(
          HttpError{HttpErrorKind::invalid_request, fmt::format("invalid value for header `{}`", header.name)});
    }
  }
  return {};
}

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::invalid_request:
      return "invalid_request";
    case HttpErrorKind::connect:
      return "connect";
    case HttpErrorKind::timeout:
      return "timeout";
    case HttpErrorKind::send:
      return "send";
    case HttpErrorKind::receive:
      return "receive";
    case HttpErrorKind::cancelled:
      return "cancelled";
    case HttpErrorKind::other:
      return "other";
  }
  return "other";
}

}  // namespace vesk::http_client
