// The built-in tool set and its installation. `install` wires the built-in
// tools into the extension registry at composition time: their contributor,
// the patch-format guide and two gates (credential files first, then the
// read-only sandbox). The tool list follows the sandbox mode in force each
// time the session builds its tool set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin-api/registry.hpp"
#include "sandbox/sandbox.hpp"
#include "tools/bash.hpp"
#include "tools/write_allowance.hpp"

namespace vesk::tools {

// read_file, list_dir, grep and bash always; then, unless the sandbox is
// read_only, bash_unsandboxed (only while commands are confined), write_file,
// edit and apply_patch.
std::vector<std::shared_ptr<tool::ToolDyn>> builtin_tools(const sandbox::SandboxSwitch& sandbox_switch,
                                                          const std::shared_ptr<bash::BackgroundTasks>& tasks,
                                                          const sandbox::LaunchSettings& launch = {},
                                                          std::shared_ptr<const WriteAllowance> allowance = nullptr);

class BuiltinTools final : public plugin_api::ToolContributor {
 public:
  BuiltinTools(std::shared_ptr<sandbox::SandboxSwitch> sandbox_switch, std::shared_ptr<bash::BackgroundTasks> tasks,
               sandbox::LaunchSettings launch = {}, std::shared_ptr<const WriteAllowance> allowance = nullptr)
      : switch_(std::move(sandbox_switch)),
        tasks_(std::move(tasks)),
        launch_(std::move(launch)),
        allowance_(std::move(allowance)) {}

  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext& ctx) override;

 private:
  std::shared_ptr<sandbox::SandboxSwitch> switch_;
  std::shared_ptr<bash::BackgroundTasks> tasks_;  // null when background commands are not available
  sandbox::LaunchSettings launch_;
  std::shared_ptr<const WriteAllowance> allowance_;
};

// Registers, in this order: BuiltinTools, the patch-format guide, the
// credential gate (relative paths taken against `workspace_root`), the
// read-only gate. `allowance` lets write_file reach one file outside the
// workspace (the active plan).
void install(plugin_api::ExtensionRegistryBuilder& builder, std::shared_ptr<sandbox::SandboxSwitch> sandbox_switch,
             std::shared_ptr<bash::BackgroundTasks> tasks, std::optional<std::string> workspace_root = std::nullopt,
             sandbox::LaunchSettings launch = {}, std::shared_ptr<const WriteAllowance> allowance = nullptr);

}  // namespace vesk::tools
