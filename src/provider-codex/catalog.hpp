// The codex vendor's model listing in either of its shapes (the rich "models"
// list or the plain "data" list of ids), and the models built into the
// program for when the vendor cannot be asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_cache.hpp"
#include "provider-api/info.hpp"
#include "support/json_node.hpp"

namespace vesk::provider_codex::catalog {

struct Level {
  std::string effort;
};

struct Rich {
  std::string slug;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::uint64_t> context_window;
  std::optional<std::vector<std::string>> input_modalities;
  std::vector<Level> supported_reasoning_levels;
  std::optional<std::string> default_reasoning_level;
  std::optional<std::string> visibility;
};

struct Plain {
  std::string id;
};

struct Listing {
  std::vector<Rich> models;
  std::vector<Plain> data;
};

support::json::Read<void> read_json(const support::json::Node& node, Level& out);
support::json::Read<void> read_json(const support::json::Node& node, Rich& out);
support::json::Read<void> read_json(const support::json::Node& node, Plain& out);
support::json::Read<void> read_json(const support::json::Node& node, Listing& out);

provider_api::ModelInfo to_model_info(Rich entry);
provider_api::ModelInfo to_model_info(Plain entry);

// The visible "models" entries when there are any entries there at all, else
// the "data" ids; one malformed entry fails the whole listing.
support::json::Read<std::vector<provider_api::ModelInfo>> parse(std::string_view body);

// The five built-in models, decoded on first use.
const std::vector<provider_api::ModelInfo>& builtin();

}  // namespace vesk::provider_codex::catalog
