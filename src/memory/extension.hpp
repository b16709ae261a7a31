// Memory as part of the agent: the two memory tools, and a summary of the
// saved entries in the system prompt. The summary is taken once, when the
// agent is composed; the model sees later changes through memory_read.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config-types/limits.hpp"
#include "memory/store.hpp"
#include "plugin-api/contributors.hpp"
#include "plugin-api/registry.hpp"

namespace vesk::memory {

inline constexpr std::int32_t kMemoryFragmentOrder = 60;

// The start-of-session summary of `entries` in at most `budget` bytes; none
// when the budget is 0.
std::optional<std::string> summary(const std::filesystem::path& dir, const std::vector<Entry>& entries,
                                   std::size_t budget);

class MemoryExtension final : public plugin_api::ToolContributor, public plugin_api::ContextContributor {
 public:
  MemoryExtension(std::optional<std::string> summary, std::shared_ptr<const Store> store)
      : summary_(std::move(summary)), store_(std::move(store)) {}

  // memory_read, then memory_write.
  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext&) override;
  std::vector<plugin_api::ContextFragment> contribute_turn_context(const plugin_api::ExtensionContext&) override;

 private:
  std::optional<std::string> summary_;
  std::shared_ptr<const Store> store_;
};

// Builds the store over `dir` (neither checked nor created), takes the
// summary and registers the extension as a tool and a context contributor.
void install(plugin_api::ExtensionRegistryBuilder& builder, std::filesystem::path dir,
             const config_types::MemoryConfig& config);

}  // namespace vesk::memory
