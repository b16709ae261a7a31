/*
 * Builds the built-in tool list from the sandbox in force and registers it with the extension
 * registry. builtin_tools reads the switch's current sandbox once and decides from it which write
 * tools to add. BuiltinTools::tools calls it again on every request, so each tool set follows the
 * mode at that moment. install registers the contributor, the guidance context and two gates. The
 * read-only gate asks the shared switch on each check rather than trusting the tool list.
 */
#include "tools/builtin.hpp"

#include "tool/dynamic.hpp"
#include "tools/apply_patch.hpp"
#include "tools/bash_unsandboxed.hpp"
#include "tools/edit.hpp"
#include "tools/grep.hpp"
#include "tools/list_dir.hpp"
#include "tools/prompt.hpp"
#include "tools/read_file.hpp"
#include "tools/read_only_gate.hpp"
#include "tools/secrets.hpp"
#include "tools/write_file.hpp"

namespace vesk::tools {

std::vector<std::shared_ptr<tool::ToolDyn>> builtin_tools(const sandbox::SandboxSwitch& sandbox_switch,
                                                          const std::shared_ptr<bash::BackgroundTasks>& tasks,
                                                          const sandbox::LaunchSettings& launch,
                                                          std::shared_ptr<const WriteAllowance> allowance) {
  // The sandbox is read once, so the mode test, the confined test and the Bash tool all refer to
  // the same sandbox.
  const sandbox::SandboxPtr current = sandbox_switch.current();
  std::vector<std::shared_ptr<tool::ToolDyn>> tools = {
      tool::into_dyn(read_file::ReadFile{}),
      tool::into_dyn(list_dir::ListDir{}),
      tool::into_dyn(grep::Grep{}),
      tool::into_dyn(bash::Bash(current, tasks)),
  };
  // In read_only the list ends after the four read tools; bash stays, bound to the current
  // sandbox.
  if (current->mode() == sandbox::SandboxMode::read_only) return tools;
  // bash_unsandboxed is offered only while commands are confined.
  if (current->confined()) tools.push_back(tool::into_dyn(escalate::BashUnsandboxed(launch)));
  tools.push_back(tool::into_dyn(write_file::WriteFile(std::move(allowance))));
  tools.push_back(tool::into_dyn(edit::Edit{}));
  tools.push_back(tool::into_dyn(apply_patch::ApplyPatch{}));
  return tools;
}

std::vector<std::shared_ptr<tool::ToolDyn>> BuiltinTools::tools(const plugin_api::ExtensionContext&) {
  // The list is rebuilt on each call rather than cached, so it reflects the sandbox mode current
  // when the session asks.
  return builtin_tools(*switch_, tasks_, launch_, allowance_);
}

void install(plugin_api::ExtensionRegistryBuilder& builder, std::shared_ptr<sandbox::SandboxSwitch> sandbox_switch,
             std::shared_ptr<bash::BackgroundTasks> tasks, std::optional<std::string> workspace_root,
             sandbox::LaunchSettings launch, std::shared_ptr<const WriteAllowance> allowance) {
  builder.add_tool_contributor(
      std::make_shared<BuiltinTools>(sandbox_switch, std::move(tasks), std::move(launch), std::move(allowance)));
  builder.add_context_contributor(std::make_shared<prompt::BuiltinToolGuidance>());
  // Added before the read-only gate, so for a call both gates would refuse, the credential refusal
  // is the one reported.
  builder.add_gate(secrets::credential_gate(secrets::Environment::from_process(std::move(workspace_root))));
  // The mode is read at call time, so a tool set built before the sandbox
  // narrowed is covered too.
  builder.add_gate(read_only_gate([sandbox_switch] {
    return sandbox_switch->current()->mode() == sandbox::SandboxMode::read_only;
  }));
}

}  // namespace vesk::tools
