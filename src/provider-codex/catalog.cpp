/*
 * Turns the vendor's model listing into ModelInfo values and supplies the built-in model list. The
 * read_json overloads tell the JSON reader each record's fields. parse reads a Listing and picks
 * one of its two lists. It takes the rich "models" list when it has any entries, minus those whose
 * visibility is exactly "hide". Otherwise it takes the plain "data" ids, and hands the chosen list
 * to the shared catalog helpers. builtin decodes the embedded JSON the first time it is called.
 */
#include "provider-codex/catalog.hpp"

#include <algorithm>

#include "catalog/vendor_listing.hpp"
#include "protocol/reasoning.hpp"
#include "support/json_reader.hpp"

namespace vesk::provider_codex::catalog {

namespace json = support::json;
using provider_api::ModelInfo;

namespace {

// The order of entries here is the order builtin() returns. The tests pin the count at five, the
// ids in this order and the first entry's fields.
constexpr std::string_view kBuiltin = R"([
  {"id": "gpt-5.6-sol", "display_name": "GPT-5.6-Sol", "description": "Latest frontier agentic coding model.",
   "context_window": 272000, "supports_vision": true,
   "reasoning_efforts": ["low", "medium", "high", "xhigh", "max", "ultra"], "default_reasoning_effort": "low"},
  {"id": "gpt-5.6-terra", "display_name": "GPT-5.6-Terra",
   "description": "Balanced agentic coding model for everyday work.",
   "context_window": 272000, "supports_vision": true,
   "reasoning_efforts": ["low", "medium", "high", "xhigh", "max", "ultra"], "default_reasoning_effort": "medium"},
  {"id": "gpt-5.6-luna", "display_name": "GPT-5.6-Luna", "description": "Fast and affordable agentic coding model.",
   "context_window": 272000, "supports_vision": true,
   "reasoning_efforts": ["low", "medium", "high", "xhigh", "max"], "default_reasoning_effort": "medium"},
  {"id": "gpt-5.5", "display_name": "GPT-5.5",
   "description": "Frontier model for complex coding, research, and real-world work.",
   "context_window": 272000, "supports_vision": true,
   "reasoning_efforts": ["low", "medium", "high", "xhigh"], "default_reasoning_effort": "medium"},
  {"id": "gpt-5.2", "display_name": "GPT-5.2", "description": "Optimized for professional work and long-running agents.",
   "context_window": 272000, "supports_vision": true,
   "reasoning_efforts": ["low", "medium", "high", "xhigh"], "default_reasoning_effort": "medium"}
])";

}  // namespace

// With accept_array a record may also be written as a JSON array of its fields in declared order.
// For example, the listing [[["a"]], []] reads as models [{slug "a"}] and an empty data list.
json::Read<void> read_json(const json::Node& node, Level& out) {
  return json::read_record(node, {.expecting = "struct Level", .accept_array = true},
                           {json::required("effort", out.effort)});
}

// Only slug is required, so an entry without one fails the whole listing. Keys not named here,
// such as "unknown", are ignored. The defaulted reasoning-level list becomes empty when absent,
// but an explicit null is rejected.
json::Read<void> read_json(const json::Node& node, Rich& out) {
  return json::read_record(node, {.expecting = "struct Rich", .accept_array = true},
                           {json::required("slug", out.slug), json::optional("display_name", out.display_name),
                            json::optional("description", out.description),
                            json::optional("context_window", out.context_window),
                            json::optional("input_modalities", out.input_modalities),
                            json::defaulted("supported_reasoning_levels", out.supported_reasoning_levels),
                            json::optional("default_reasoning_level", out.default_reasoning_level),
                            json::optional("visibility", out.visibility)});
}

json::Read<void> read_json(const json::Node& node, Plain& out) {
  return json::read_record(node, {.expecting = "struct Plain", .accept_array = true}, {json::required("id", out.id)});
}

// Both lists are defaulted, so "{}" reads as two empty lists and parse then returns an empty
// vector rather than an error.
json::Read<void> read_json(const json::Node& node, Listing& out) {
  return json::read_record(node, {.expecting = "struct Listing", .accept_array = true},
                           {json::defaulted("models", out.models), json::defaulted("data", out.data)});
}

ModelInfo to_model_info(Rich entry) {
  ModelInfo info;
  // The slug is copied into the display name before the next line moves it out of entry; swapping
  // the two lines would leave an empty display name.
  info.display_name = entry.display_name ? std::move(*entry.display_name) : entry.slug;
  info.id = std::move(entry.slug);
  info.description = std::move(entry.description);
  info.context_window = entry.context_window;
  info.supports_tools = true;
  // The tests show that ["text","image"] gives true while ["Image"] gives false.
  info.supports_vision = vesk::catalog::takes_images(entry.input_modalities);
  // Efforts that parse_reasoning_effort rejects are dropped silently. For example, levels "low", "
  // HIGH " and "turbo" yield [low, high].
  for (const auto& level : entry.supported_reasoning_levels) {
    if (auto effort = protocol::parse_reasoning_effort(level.effort)) info.reasoning_efforts.push_back(*effort);
  }
  // A default is kept only if it is one of the parsed efforts. So a default of "medium" with
  // levels [low, high] leaves default_reasoning_effort unset.
  if (entry.default_reasoning_level) {
    auto effort = protocol::parse_reasoning_effort(*entry.default_reasoning_level);
    if (effort && std::find(info.reasoning_efforts.begin(), info.reasoning_efforts.end(), *effort) !=
                      info.reasoning_efforts.end()) {
      info.default_reasoning_effort = *effort;
    }
  }
  return info;
}

// A plain entry carries only an id, so it becomes its own display name. It is copied before the
// move for the same reason as the rich overload.
ModelInfo to_model_info(Plain entry) {
  ModelInfo info;
  info.display_name = entry.id;
  info.id = std::move(entry.id);
  info.supports_tools = true;
  return info;
}

json::Read<std::vector<ModelInfo>> parse(std::string_view body) {
  auto listing = json::read_text<Listing>(body);
  if (!listing) return std::unexpected(std::move(listing.error()));
  // A non-empty models list wins even when data also has entries. If every model is hidden the
  // result is empty, and data is not consulted.
  if (!listing->models.empty()) {
    return vesk::catalog::models_of(std::move(listing->models),
                                    [](const Rich& entry) { return entry.visibility == "hide"; });
  }
  // Duplicate ids in data are kept as they are; {"data":[{"id":"x"},{"id":"x"}]} gives two
  // entries.
  return vesk::catalog::models_of(std::move(listing->data));
}

const std::vector<ModelInfo>& builtin() {
  // The function-local static is initialised once, thread-safely, so later calls return the same
  // vector.
  static const std::vector<ModelInfo> models = vesk::catalog::bundled(kBuiltin);
  return models;
}

}  // namespace vesk::provider_codex::catalog
