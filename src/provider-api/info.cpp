/*
 * Converts provider API values: wire format words and config wire formats to WireFormat, and
 * ModelInfo to and from JSON. The read and write functions use the same key order.
 */
#include "provider-api/info.hpp"

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace vesk::provider_api {

namespace json = support::json;

// Exact, case-sensitive search; a word's index becomes the enum value, so kWireFormatWords must
// follow WireFormat's order. An unknown word gives nullopt.
std::optional<WireFormat> parse_wire_format(std::string_view word) {
  for (std::size_t i = 0; i < kWireFormatWords.size(); ++i) {
    if (kWireFormatWords[i] == word) return static_cast<WireFormat>(i);
  }
  return std::nullopt;
}

// Maps each config wire format to the provider one of the same meaning; the two enums name their
// values in different styles.
WireFormat wire_format(config_types::WireFormat wire) {
  switch (wire) {
    case config_types::WireFormat::chat_completions:
      return WireFormat::ChatCompletions;
    case config_types::WireFormat::responses:
      return WireFormat::Responses;
    case config_types::WireFormat::messages:
      return WireFormat::Messages;
  }
  // Reached only for a value outside the listed enumerators, which falls back to ChatCompletions.
  return WireFormat::ChatCompletions;
}

// id, display_name, supports_tools and supports_vision must be present. description,
// context_window, max_output_tokens and default_reasoning_effort may be missing. reasoning_efforts
// takes its default when missing.
json::Read<void> read_json(const json::Node& node, ModelInfo& out) {
  return json::read_record(node, {.expecting = "struct ModelInfo", .accept_array = true},
                           {json::required("id", out.id), json::required("display_name", out.display_name),
                            json::optional("description", out.description),
                            json::optional("context_window", out.context_window),
                            json::optional("max_output_tokens", out.max_output_tokens),
                            json::required("supports_tools", out.supports_tools),
                            json::required("supports_vision", out.supports_vision),
                            json::defaulted("reasoning_efforts", out.reasoning_efforts),
                            json::optional("default_reasoning_effort", out.default_reasoning_effort)});
}

void write_json(json::Writer& w, const ModelInfo& info) {
  w.begin_object();
  json::write_field(w, "id", info.id);
  json::write_field(w, "display_name", info.display_name);
  json::write_optional_field(w, "description", info.description);
  // context_window and max_output_tokens go through write_field, unlike description and
  // default_reasoning_effort, so their keys are written in every case even though reading treats
  // them as optional.
  json::write_field(w, "context_window", info.context_window);
  json::write_field(w, "max_output_tokens", info.max_output_tokens);
  json::write_field(w, "supports_tools", info.supports_tools);
  json::write_field(w, "supports_vision", info.supports_vision);
  json::write_field(w, "reasoning_efforts", info.reasoning_efforts);
  json::write_optional_field(w, "default_reasoning_effort", info.default_reasoning_effort);
  w.end_object();
}

}  // namespace vesk::provider_api
