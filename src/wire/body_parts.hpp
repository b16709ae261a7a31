// Pieces shared by the three request-body builders: merging vendor parameters
// into a finished body, the text of a tool result, a tool call's arguments as
// text, and the exact widening of a 32-bit temperature.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "protocol/tool.hpp"

namespace vesk::wire {

// Each entry of `params` (an object; anything else adds nothing) replaces the
// body's value under its key in place, or is appended after the last key.
// Shallow: an object value replaces the old object whole.
void merge_vendor_params(nlohmann::ordered_json& body, const nlohmann::ordered_json& params);

// The texts of the result's text and thinking blocks, joined with nothing between.
std::string tool_result_text(const protocol::ToolResult& result);

// A string value as it stands; any other value as its compact JSON text.
std::string arguments_text(const support::JsonValue& arguments);

// The float widened exactly to a double (0.2f gives 0.20000000298023224);
// NaN and infinities become null.
nlohmann::ordered_json temperature_value(float temperature);

// The whole body as compact JSON text, keys in insertion order; text that is
// not UTF-8 is replaced rather than failing.
std::string body_text(const nlohmann::ordered_json& body);

}  // namespace vesk::wire
