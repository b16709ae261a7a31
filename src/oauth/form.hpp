// application/x-www-form-urlencoded in both directions, byte for byte as
// browsers write it: letters, digits and "*-._" stay, a space becomes "+",
// every other byte "%XX" (upper case). Token requests, authorization
// addresses and the redirect's query use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http-client/http_url.hpp"

namespace vesk::oauth {

using Form = std::vector<std::pair<std::string, std::string>>;

std::string form_encode(std::string_view text);
// "a=1&b=2", pairs in order.
std::string form_encode(const Form& form);
// "+" is a space, "%XX" its byte; a malformed escape stays as written and
// invalid UTF-8 is replaced.
std::string form_decode(std::string_view text);
// Splits at "&", skips empty pieces, splits each at its first "=".
Form parse_query(std::string_view query);

// Text safe inside an HTML page: & < > " ' escaped.
std::string html_escape(std::string_view text);
// Text from a vendor or a foreign file made safe for a terminal: control
// characters (C0, DEL, C1) become visible escapes, so they cannot move the
// cursor or hide what is shown.
std::string terminal_safe(std::string_view text);

// An absolute http(s) address a sign-in may use, read as every address is
// read (http_client::parse_http_url); nothing for one that is not, or that
// carries a user name or password.
std::optional<http_client::HttpUrlParts> sign_in_url(std::string_view text);
// "localhost", 127.0.0.0/8 or ::1 (with or without its brackets).
bool is_loopback_host(std::string_view host);

}  // namespace vesk::oauth
