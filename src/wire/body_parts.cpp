/*
 * Small helpers shared by the request-body builders: merging extra parameters, flattening tool
 * results and arguments to text, and writing the finished body.
 */
#include "wire/body_parts.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "support/json_writer.hpp"

namespace vesk::wire {

void merge_vendor_params(nlohmann::ordered_json& body, const nlohmann::ordered_json& params) {
  if (!params.is_object()) return;
  // ordered_json's operator[] keeps an existing key's position and appends a new key at the end.
  for (auto it = params.begin(); it != params.end(); ++it) body[it.key()] = it.value();
}

std::string tool_result_text(const protocol::ToolResult& result) {
  std::string out;
  for (const auto& block : result.content) {
    if (const auto* text = block.get_if<protocol::ContentBlock::Text>()) {
      out += text->text;
    } else if (const auto* thinking = block.get_if<protocol::ContentBlock::Thinking>()) {
      out += thinking->text;
    }
  }
  return out;
}

std::string arguments_text(const support::JsonValue& arguments) {
  // A string is returned raw, without the quotes a JSON encoding would add.
  if (arguments->is_string()) return arguments->get<std::string>();
  return support::json::to_text(arguments);
}

nlohmann::ordered_json temperature_value(float temperature) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(temperature)) return nullptr;
  return static_cast<double>(temperature);
}

std::string body_text(const nlohmann::ordered_json& body) {
  support::json::Writer w;
  w.value(body);
  return w.take();
}

}  // namespace vesk::wire
