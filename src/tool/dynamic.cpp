/*
 * Turns an output record's written JSON text back into an ordered value for the adapter, mapping a
 * parse exception to a Custom tool error.
 */
#include "tool/dynamic.hpp"

#include <nlohmann/json.hpp>

namespace vesk::tool {

namespace detail {

std::expected<support::JsonValue, ToolError> output_value(const std::string& json_text) {
  try {
    return support::JsonValue(nlohmann::ordered_json::parse(json_text));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ToolError::custom("tool_output_not_serializable", std::string(e.what())));
  }
}

}  // namespace detail

}  // namespace vesk::tool
