// HTTP status codes as people read them in messages: "404 Not Found". The
// MCP transports and sign-in name the statuses servers answer with here.
#pragma once

#include <string>
#include <string_view>

namespace vesk::http_client {

// The usual reason phrase of `status`; empty for a status not listed.
std::string_view http_reason_phrase(int status);

// "404 Not Found"; the number alone for a status without a listed phrase.
std::string http_status_text(int status);

}  // namespace vesk::http_client
