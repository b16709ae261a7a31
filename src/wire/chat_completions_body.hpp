// The request body of the Chat Completions wire format, posted by the wire
// client to "{base}/chat/completions". Pure: reads the request, never fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "protocol/tool.hpp"
#include "provider-api/request.hpp"

namespace vesk::wire::chat_completions {

// The finished body (wire-safe tool names, vendor parameters merged).
nlohmann::ordered_json chat_completions_body(const provider_api::ModelRequest& request, bool stream);

// The "tool" message answering one call.
nlohmann::ordered_json wire_tool_result(const protocol::ToolResult& result);

}  // namespace vesk::wire::chat_completions
