/*
 * Reads a model listing into WireModel records and turns each into a provider_api::ModelInfo. Both
 * records also accept the array form of a JSON record, and a missing data key yields an empty
 * list. Each entry keeps its id and falls back to it when no display name is given. It prefers
 * context_window over context_length, always claims tool support, and claims vision only when
 * "image" is among the input modalities.
 */
#include "wire/model_listing.hpp"

#include <algorithm>

#include "support/json_reader.hpp"

namespace vesk::wire {

namespace json = support::json;

json::Read<void> read_json(const json::Node& node, WireModel& out) {
  return json::read_record(node, {.expecting = "struct WireModel", .accept_array = true},
                           {json::required("id", out.id), json::optional("display_name", out.display_name),
                            json::optional("context_window", out.context_window),
                            json::optional("context_length", out.context_length),
                            json::optional("max_output_tokens", out.max_output_tokens),
                            json::optional("input_modalities", out.input_modalities)});
}

json::Read<void> read_json(const json::Node& node, ModelListing& out) {
  return json::read_record(node, {.expecting = "struct ModelListing", .accept_array = true},
                           {json::defaulted("data", out.data)});
}

json::Read<ModelListing> read_model_listing(std::string_view text) { return json::read_text<ModelListing>(text); }

provider_api::ModelInfo to_model_info(WireModel model) {
  provider_api::ModelInfo info;
  // display_name is settled before the id is moved out on the next line, so the fallback still
  // reads the intact id.
  info.display_name = model.display_name ? std::move(*model.display_name) : model.id;
  info.id = std::move(model.id);
  // context_length is used only when context_window is unset.
  info.context_window = model.context_window ? model.context_window : model.context_length;
  info.max_output_tokens = model.max_output_tokens;
  info.supports_tools = true;
  info.supports_vision =
      model.input_modalities &&
      std::find(model.input_modalities->begin(), model.input_modalities->end(), "image") != model.input_modalities->end();
  return info;
}

}  // namespace vesk::wire
