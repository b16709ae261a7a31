// What a provider says about itself (ProviderInfo, with the WireFormat it
// speaks) and about each of its models (ModelInfo). Pickers, the model catalog,
// the doctor report and the composition read them; ModelInfo's JSON form is the
// one kept in model-list caches.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config-types/vocabulary.hpp"
#include "protocol/reasoning.hpp"
#include "support/json_fwd.hpp"

namespace vesk::provider_api {

// Custom marks a provider with a request format of its own, which the shared
// wire client refuses.
enum class WireFormat : std::uint8_t { ChatCompletions, Responses, Messages, Custom };

// The configuration words of the three shared formats.
inline constexpr std::array<std::string_view, 3> kWireFormatWords = {"chat_completions", "responses", "messages"};

// "chat_completions", "responses", "messages"; "custom" for Custom.
constexpr std::string_view word(WireFormat wire) {
  return wire == WireFormat::Custom ? std::string_view("custom") : kWireFormatWords[static_cast<std::size_t>(wire)];
}
std::optional<WireFormat> parse_wire_format(std::string_view word);
// The format a configuration's `wire` setting names.
WireFormat wire_format(config_types::WireFormat wire);

struct ProviderInfo {
  std::string route;  // the registry key
  std::string display_name;
  std::string base_url;
  std::optional<std::string> default_model;
  // The id under which the route's sign-in provider is registered, for the
  // vendors that have one.
  std::optional<std::string> auth_key;
  // The credential (environment variable) that holds the API key; absent when
  // the endpoint needs none.
  std::optional<std::string> env_key;
  WireFormat wire = WireFormat::ChatCompletions;

  friend bool operator==(const ProviderInfo&, const ProviderInfo&) = default;
};

struct ModelInfo {
  std::string id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  bool supports_tools = false;
  bool supports_vision = false;
  std::vector<protocol::ReasoningEffort> reasoning_efforts;
  std::optional<protocol::ReasoningEffort> default_reasoning_effort;

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// JSON: keys in field order; description and default_reasoning_effort only when
// present, the two limits always (null when absent). Reading skips unknown keys,
// refuses a key given twice and needs id, display_name and the two support flags.
support::json::Read<void> read_json(const support::json::Node& node, ModelInfo& out);
void write_json(support::json::Writer& w, const ModelInfo& info);

}  // namespace vesk::provider_api
