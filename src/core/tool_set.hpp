// The tools of one turn, keyed by tool id in byte order, and the tool list
// offered to the model. Built once per turn from the registry's tool
// contributors, so a tool added during a turn is offered from the next one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin-api/context.hpp"
#include "plugin-api/registry.hpp"
#include "provider-api/request.hpp"
#include "tool/dynamic.hpp"

namespace vesk::core {

class ToolSet {
 public:
  // Later contributors replace earlier tools of the same id.
  static ToolSet from_registry(const plugin_api::ExtensionRegistry& registry, const plugin_api::ExtensionContext& ctx);

  void insert(std::shared_ptr<tool::ToolDyn> tool);
  std::shared_ptr<tool::ToolDyn> find(const std::string& id) const;
  // Every id, listed or not, in byte order.
  std::vector<std::string> ids() const;
  const std::map<std::string, std::shared_ptr<tool::ToolDyn>>& tools() const { return tools_; }

 private:
  std::map<std::string, std::shared_ptr<tool::ToolDyn>> tools_;
};

// The ToolSpecs of the tools that want to be listed, in set order.
std::vector<provider_api::ToolSpec> tool_specs(const ToolSet& set);

}  // namespace vesk::core
