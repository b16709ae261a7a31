/*
 * Merges the tools of every contributor into one map keyed by id, then derives from that map the
 * specs offered to the model.
 */
#include "core/tool_set.hpp"

namespace vesk::core {

ToolSet ToolSet::from_registry(const plugin_api::ExtensionRegistry& registry,
                               const plugin_api::ExtensionContext& ctx) {
  ToolSet set;
  for (const auto& contributor : registry.tool_contributors()) {
    for (auto& tool : contributor->tools(ctx)) set.insert(std::move(tool));
  }
  return set;
}

void ToolSet::insert(std::shared_ptr<tool::ToolDyn> tool) {
  // A null tool is dropped rather than stored under an id.
  if (!tool) return;
  std::string id = tool->id();
  // Assignment overwrites, which is why a later contributor wins for a shared id.
  tools_[std::move(id)] = std::move(tool);
}

std::shared_ptr<tool::ToolDyn> ToolSet::find(const std::string& id) const {
  auto it = tools_.find(id);
  // An unknown id yields nullptr, never an exception.
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::string> ToolSet::ids() const {
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [id, tool] : tools_) out.push_back(id);
  return out;
}

std::vector<provider_api::ToolSpec> tool_specs(const ToolSet& set) {
  // Every tool sees all ids, unlisted ones included, when it decides whether to list itself and
  // when it writes its description.
  tool::ListToolsContext ctx{set.ids()};
  std::vector<provider_api::ToolSpec> specs;
  for (const auto& [id, tool] : set.tools()) {
    if (!tool->should_list(ctx)) continue;
    specs.push_back(provider_api::ToolSpec{id, tool->description(ctx), tool->input_schema()});
  }
  return specs;
}

}  // namespace vesk::core
