// The hook runner: runs the hooks that trusted plugins declare when the core
// reports turns and tool calls. PreToolUse hooks decide whether a call may
// run; the other events only observe. The composition installs one runner,
// shared by its three registrations (turn lifecycle, tool lifecycle, gate).
//
// Hooks run as blocking child processes on the session's thread; a tool
// call's hooks start once its snapshot holds the working tree. A verdict is
// kept from a call's start to its finish under the session, thread and call
// id, so two sessions that share a call id never see each other's verdict.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config-types/limits.hpp"
#include "hooks/hook_process.hpp"
#include "plugin-api/registry.hpp"
#include "plugin/resolve.hpp"

namespace vesk::hooks {

class Hooks : public plugin_api::TurnLifecycleContributor, public plugin_api::ToolLifecycleContributor {
 public:
  Hooks(std::vector<plugin::ResolvedHook> hooks, std::uint64_t default_timeout_millis, HookEnvironment environment);

  void on_turn_start(const plugin_api::ExtensionContext& ctx, const protocol::TurnId& turn) override;
  void on_turn_end(const plugin_api::ExtensionContext& ctx, const protocol::TurnId& turn,
                   const protocol::StopReason& stop) override;
  void on_tool_start(const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call) override;
  void on_tool_finish(const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call,
                      const tool::ToolError* error) override;

  // Nothing lets the call run; a text refuses it. Never waits for a hook.
  std::optional<std::string> gate(const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call) const;

  // The hooks of `event` that apply to the tool, in list order.
  std::vector<const plugin::ResolvedHook*> for_tool(plugin::HookEvent::Kind event, std::string_view tool) const;
  // Nothing for allow, the refusal text for deny.
  std::optional<std::string> decide(const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call) const;

  const std::vector<plugin::ResolvedHook>& hooks() const { return hooks_; }

 private:
  using VerdictKey = std::tuple<std::string, std::string, std::string>;  // session, thread, call id
  static VerdictKey key_of(const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call);

  // Each hook starts once `ctx` says the call's snapshot holds the tree.
  void run_all(const plugin_api::ExtensionContext& ctx, const std::vector<const plugin::ResolvedHook*>& hooks,
               std::string_view event, std::string_view payload) const;
  void observe(const plugin_api::ExtensionContext& ctx, plugin::HookEvent::Kind event, std::string_view payload) const;
  bool has_pre_tool_use() const { return has_pre_tool_use_; }

  std::vector<plugin::ResolvedHook> hooks_;
  std::uint64_t default_timeout_millis_;
  HookEnvironment environment_;
  bool has_pre_tool_use_ = false;
  std::atomic<bool> session_started_{false};
  mutable std::mutex verdicts_mutex_;
  std::map<VerdictKey, std::optional<std::string>> verdicts_;  // nullopt: allow
};

// Creates the runner over the hooks of the set (unsupported events left out)
// and registers it; registered even with no hooks, when it does nothing.
std::shared_ptr<Hooks> install_with(plugin_api::ExtensionRegistryBuilder& builder, const plugin::PluginSet& plugins,
                                    const config_types::PluginLimits& limits, HookEnvironment environment);

}  // namespace vesk::hooks
