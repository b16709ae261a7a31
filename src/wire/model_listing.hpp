// The answer of an OpenAI-style "GET /models" and how each listed model
// becomes a ModelInfo. Providers fetch the text through the wire client and
// decode it here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider-api/info.hpp"
#include "support/json_node.hpp"

namespace vesk::wire {

struct WireModel {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::vector<std::string>> input_modalities;
};

struct ModelListing {
  std::vector<WireModel> data;  // empty when the answer has no "data"
};

// Fails on anything but one JSON object (white space around it allowed), a
// second "data", an entry without "id" or with a member of the wrong type.
support::json::Read<ModelListing> read_model_listing(std::string_view text);

// Display name falls back to the id, the context window to "context_length";
// tools are assumed, vision only when the modalities hold exactly "image".
provider_api::ModelInfo to_model_info(WireModel model);

support::json::Read<void> read_json(const support::json::Node& node, WireModel& out);
support::json::Read<void> read_json(const support::json::Node& node, ModelListing& out);

}  // namespace vesk::wire
