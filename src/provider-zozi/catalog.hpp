// The zozi vendor's model listing (`GET /models` in its own shape) and the
// two models built into the program for when the vendor cannot be asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_cache.hpp"
#include "provider-api/info.hpp"
#include "support/json_node.hpp"

namespace vesk::provider_zozi::catalog {

struct Level {
  std::string value;
  bool is_default = false;  // "default"
};

struct Entry {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_completion_tokens;
  std::optional<std::vector<std::string>> input_modalities;
  std::vector<Level> reasoning_efforts;
  std::optional<std::string> reasoning_effort;
};

struct Listing {
  std::vector<Entry> data;
};

support::json::Read<void> read_json(const support::json::Node& node, Level& out);
support::json::Read<void> read_json(const support::json::Node& node, Entry& out);
support::json::Read<void> read_json(const support::json::Node& node, Listing& out);

provider_api::ModelInfo to_model_info(Entry entry);

// Every entry in listing order; one malformed entry fails the whole listing.
support::json::Read<std::vector<provider_api::ModelInfo>> parse(std::string_view body);

// The two built-in models, decoded on first use.
const std::vector<provider_api::ModelInfo>& builtin();

}  // namespace vesk::provider_zozi::catalog
