/*
 * Decodes the vendor's model listing into the program's model records and keeps a decoded copy of
 * the bundled models. Listing JSON is read into Listing, Entry and Level records. to_model_info
 * then turns each Entry into a ModelInfo, reducing its reasoning levels to an ordered,
 * duplicate-free set with a default that must belong to that set.
 */
#include "provider-zozi/catalog.hpp"

#include <algorithm>
#include <array>

#include "catalog/vendor_listing.hpp"
#include "protocol/reasoning.hpp"
#include "support/json_reader.hpp"

namespace vesk::provider_zozi::catalog {

namespace json = support::json;
using protocol::ReasoningEffort;
using provider_api::ModelInfo;

namespace {

constexpr std::string_view kBuiltin = R"([
  {"id": "zozi-4.6", "display_name": "Zozi 4.6", "description": "xAI's latest frontier model",
   "context_window": 500000, "supports_vision": false,
   "reasoning_efforts": ["low", "medium", "high", "xhigh"], "default_reasoning_effort": "high"},
  {"id": "zozi-4.5", "display_name": "Zozi 4.5", "description": null,
   "context_window": 500000, "supports_vision": false,
   "reasoning_efforts": ["low", "medium", "high"], "default_reasoning_effort": "high"}
])";

}  // namespace

json::Read<void> read_json(const json::Node& node, Level& out) {
  // "value" must be present; "default" is false when absent.
  return json::read_record(node, {.expecting = "struct Level", .accept_array = true},
                           {json::required("value", out.value), json::defaulted("default", out.is_default)});
}

json::Read<void> read_json(const json::Node& node, Entry& out) {
  // Only "id" is required; an entry without reasoning levels gets an empty list rather than an
  // error.
  return json::read_record(node, {.expecting = "struct Entry", .accept_array = true},
                           {json::required("id", out.id), json::optional("name", out.name),
                            json::optional("description", out.description),
                            json::optional("context_window", out.context_window),
                            json::optional("max_completion_tokens", out.max_completion_tokens),
                            json::optional("input_modalities", out.input_modalities),
                            json::defaulted("reasoning_efforts", out.reasoning_efforts),
                            json::optional("reasoning_effort", out.reasoning_effort)});
}

json::Read<void> read_json(const json::Node& node, Listing& out) {
  return json::read_record(node, {.expecting = "struct Listing", .accept_array = true},
                           {json::defaulted("data", out.data)});
}

ModelInfo to_model_info(Entry entry) {
  ModelInfo info;
  // The fallback name copies the id before the next line moves it out; swapping the two lines
  // would read a moved-from string.
  info.display_name = entry.name ? std::move(*entry.name) : entry.id;
  info.id = std::move(entry.id);
  info.description = std::move(entry.description);
  info.context_window = entry.context_window;
  info.max_output_tokens = entry.max_completion_tokens;
  info.supports_tools = true;
  info.supports_vision = vesk::catalog::takes_images(entry.input_modalities);
  // Each effort once, in the efforts' own order, whatever order the vendor lists them in.
  std::array<bool, 6> offered{};
  for (const auto& level : entry.reasoning_efforts) {
    if (auto effort = protocol::parse_reasoning_effort(level.value)) offered[static_cast<std::size_t>(*effort)] = true;
  }
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (offered[i]) info.reasoning_efforts.push_back(static_cast<ReasoningEffort>(i));
  }
  // The first level marked default is tried first. When none is marked, or its value does not
  // parse, the entry's `reasoning_effort` field is tried.
  std::optional<ReasoningEffort> candidate;
  auto marked = std::find_if(entry.reasoning_efforts.begin(), entry.reasoning_efforts.end(),
                             [](const Level& level) { return level.is_default; });
  if (marked != entry.reasoning_efforts.end()) {
    if (auto effort = protocol::parse_reasoning_effort(marked->value)) candidate = *effort;
  }
  if (!candidate && entry.reasoning_effort) {
    if (auto effort = protocol::parse_reasoning_effort(*entry.reasoning_effort)) candidate = *effort;
  }
  // A default outside the offered set is dropped. So efforts ["low","high"] with reasoning_effort
  // "medium" give no default.
  if (candidate && offered[static_cast<std::size_t>(*candidate)]) info.default_reasoning_effort = candidate;
  return info;
}

json::Read<std::vector<ModelInfo>> parse(std::string_view body) {
  auto listing = json::read_text<Listing>(body);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return vesk::catalog::models_of(std::move(listing->data));
}

const std::vector<ModelInfo>& builtin() {
  // Decoded once, on the first call; the language runs this initialisation once even when first
  // calls overlap.
  static const std::vector<ModelInfo> models = vesk::catalog::bundled(kBuiltin);
  return models;
}

}  // namespace vesk::provider_zozi::catalog
