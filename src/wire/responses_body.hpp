// The request body of the Responses wire format, posted by the wire client to
// "{base}/responses": the conversation as a flat list of input items (message
// items, function calls, function-call outputs). Pure: never fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "provider-api/request.hpp"

namespace vesk::wire::responses {

// `omit_limits` leaves out "max_output_tokens" and "temperature", which
// subscription endpoints refuse.
nlohmann::ordered_json responses_body(const provider_api::ModelRequest& request, bool stream, bool omit_limits);

}  // namespace vesk::wire::responses
