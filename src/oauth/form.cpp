#include "oauth/form.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/utf8.hpp"

namespace vesk::oauth {

namespace {

bool stays(unsigned char c) { return std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_'; }

}  // namespace

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The c < 0x80 check keeps the locale behind std::isalnum from letting non-ASCII bytes through
    // unescaped.
    if (c < 0x80 && stays(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // For example ':' (0x3A) becomes "%3A", and each byte of a multi-byte UTF-8 character is
      // escaped on its own.
      out += '%';
      out += support::hex::upper_digit(c >> 4);
      out += support::hex::upper_digit(c);
    }
  }
  return out;
}

std::string form_encode(const Form& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && support::hex::digit_value(text[i + 1]) >= 0 &&
               support::hex::digit_value(text[i + 2]) >= 0) {
      // Both hex digits must be present and valid, otherwise the '%' is copied as is, so "%4G"
      // stays "%4G".
      out += static_cast<char>(support::hex::digit_value(text[i + 1]) * 16 + support::hex::digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Decoded bytes may form invalid UTF-8; the lossy pass replaces such sequences in the result.
  return support::utf8::decode_lossy(out);
}

Form parse_query(std::string_view query) {
  Form form;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces from "&&" or a trailing '&' are skipped, while repeated names are all kept in
    // order.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A piece without '=' becomes a name with an empty value.
      form.emplace_back(form_decode(piece), "");
    } else {
      form.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return form;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string terminal_safe(std::string_view text) {
  // Decoding lossily first means the loop below sees valid UTF-8, where C1 controls can only
  // appear as the pair 0xC2 followed by 0x80..0x9F.
  const std::string valid = support::utf8::decode_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F) include CSI, which terminals obey too.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<http_client::HttpUrlParts> sign_in_url(std::string_view text) {
  // libcurl forgives "http:/h" and reads "http:///h" as the host h; an
  // address that sends a browser or a token somewhere is taken only whole.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !text.substr(colon).starts_with("://") ||
      text.substr(colon + 3).starts_with('/')) {
    return std::nullopt;
  }
  auto parts = http_client::parse_http_url(text);
  // An address carrying a user name or password is refused even when it parses.
  if (!parts || parts->with_credentials) return std::nullopt;
  return std::move(*parts);
}

bool is_loopback_host(std::string_view host) {
  if (host == "::1" || host == "[::1]" || host == "localhost") return true;
  // An address, not a prefix: "127.0.0.1.example.net" is a name anyone can own.
  in_addr address{};
  const std::string text(host);
  // inet_pton accepts only a complete dotted quad, and the top byte must be 127.
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace vesk::oauth
