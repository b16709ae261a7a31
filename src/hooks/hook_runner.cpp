#include "hooks/hook_runner.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "hooks/payloads.hpp"
#include "support/logging.hpp"
#include "support/overloaded.hpp"
#include "tool/error.hpp"

namespace vesk::hooks {

namespace {

using Kind = plugin::HookEvent::Kind;

std::shared_ptr<spdlog::logger> hook_log() { return support::logging::logger("vesk_hooks"); }

}  // namespace

Hooks::Hooks(std::vector<plugin::ResolvedHook> hooks, std::uint64_t default_timeout_millis,
             HookEnvironment environment)
    : hooks_(std::move(hooks)), default_timeout_millis_(default_timeout_millis), environment_(std::move(environment)) {
  for (const auto& hook : hooks_) has_pre_tool_use_ = has_pre_tool_use_ || hook.event.kind() == Kind::PreToolUse;
}

Hooks::VerdictKey Hooks::key_of(const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call) {
  return {ctx.session_id.to_string(), ctx.thread_id.to_string(), call.id.str()};
}

std::vector<const plugin::ResolvedHook*> Hooks::for_tool(Kind event, std::string_view tool) const {
  std::vector<const plugin::ResolvedHook*> out;
  for (const auto& hook : hooks_) {
    if (hook.event.kind() == event && hook.matches(tool)) out.push_back(&hook);
  }
  return out;
}

namespace {

// What the sandbox may have kept from a confined hook reaches the person,
// not only the log: it is theirs to change (a setting, where the plugin
// lives).
void tell_refusal(const plugin_api::ExtensionContext& ctx, const plugin::ResolvedHook& hook, std::string_view event,
                  const std::optional<std::string>& refused) {
  if (!refused) return;
  ctx.tell_person(fmt::format("{} hook from plugin {} failed: {}", event, hook.plugin, *refused));
}

// A confined hook that did not run to its end (its time ran out, above all
// when it waited for a network it lacks) is told with where it ran.
void tell_unfinished(const plugin_api::ExtensionContext& ctx, std::string_view event, const HookFailed& failed) {
  if (!failed.refused) return;
  ctx.tell_person(fmt::format("{} {}; {}", event, failed.message, *failed.refused));
}

}  // namespace

void Hooks::run_all(const plugin_api::ExtensionContext& ctx, const std::vector<const plugin::ResolvedHook*>& hooks,
                    std::string_view event, std::string_view payload) const {
  for (const auto* hook : hooks) {
    auto outcome = run_hook(*hook, payload, default_timeout_millis_, environment_, ctx.cancel,
                            [&ctx] { return ctx.snapshot_ready(); });
    std::visit(support::Overloaded{
                   [&](const HookFailed& failed) {
                     hook_log()->warn("{} plugin={} event={}", failed.message, hook->plugin, event);
                     tell_unfinished(ctx, event, failed);
                   },
                   [&](const HookCompleted& done) {
                     if (done.success) return;
                     hook_log()->warn("hook exited non-zero; this event cannot deny, so the turn continues plugin={} "
                                 "event={} output={}",
                                 hook->plugin, event, done.output);
                     // Whatever kept it from working, the person sees where
                     // it ran: it may be the sandbox's doing, words or none.
                     tell_refusal(ctx, *hook, event, done.sandbox_note);
                   },
               },
               outcome);
  }
}

void Hooks::observe(const plugin_api::ExtensionContext& ctx, Kind event, std::string_view payload) const {
  std::vector<const plugin::ResolvedHook*> selected;
  for (const auto& hook : hooks_) {
    if (hook.event.kind() == event) selected.push_back(&hook);
  }
  if (selected.empty()) return;
  run_all(ctx, selected, plugin::HookEvent::of(event).text(), payload);
}

std::optional<std::string> Hooks::decide(const plugin_api::ExtensionContext& ctx,
                                         const protocol::ToolCall& call) const {
  const auto selected = for_tool(Kind::PreToolUse, call.name);
  if (selected.empty()) return std::nullopt;
  const std::string payload = tool_payload(ctx, "PreToolUse", call);
  for (const auto* hook : selected) {
    // A hook's command can write files: it starts once the call's snapshot
    // holds the tree.
    auto outcome = run_hook(*hook, payload, default_timeout_millis_, environment_, ctx.cancel,
                            [&ctx] { return ctx.snapshot_ready(); });
    if (const auto* failed = std::get_if<HookFailed>(&outcome)) {
      tell_unfinished(ctx, "PreToolUse", *failed);
      return failed->message;
    }
    const auto& done = std::get<HookCompleted>(outcome);
    if (done.success) continue;
    // A confined hook that failed is told as every other event's is: it
    // may be the sandbox that refused the call, not the hook's judgement.
    tell_refusal(ctx, *hook, "PreToolUse", done.sandbox_note);
    std::string denial = done.output.empty() ? "denied by a PreToolUse hook from plugin " + hook->plugin : done.output;
    // The model hears it too, so it does not report the hook's verdict as
    // the reason: the refusal found, or where it ran when the hook gave no
    // reason of its own.
    std::optional<std::string> note = done.refused;
    if (!note && done.output.empty()) note = done.sandbox_note;
    if (note) denial += "\n" + *note;
    return denial;
  }
  return std::nullopt;
}

void Hooks::on_turn_start(const plugin_api::ExtensionContext& ctx, const protocol::TurnId& turn) {
  if (hooks_.empty()) return;
  if (!session_started_.exchange(true)) {
    observe(ctx, Kind::SessionStart, turn_payload(ctx, "SessionStart", turn));
  }
  observe(ctx, Kind::UserPromptSubmit, turn_payload(ctx, "UserPromptSubmit", turn));
}

void Hooks::on_turn_end(const plugin_api::ExtensionContext& ctx, const protocol::TurnId& turn,
                        const protocol::StopReason& stop) {
  if (hooks_.empty()) return;
  observe(ctx, Kind::Stop, turn_payload(ctx, "Stop", turn, &stop));
}

void Hooks::on_tool_start(const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call) {
  if (!has_pre_tool_use_) return;
  auto verdict = decide(ctx, call);
  std::lock_guard lock(verdicts_mutex_);
  verdicts_.insert_or_assign(key_of(ctx, call), std::move(verdict));
}

void Hooks::on_tool_finish(const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call,
                           const tool::ToolError* error) {
  if (has_pre_tool_use_) {
    std::lock_guard lock(verdicts_mutex_);
    verdicts_.erase(key_of(ctx, call));
  }
  const auto selected = for_tool(Kind::PostToolUse, call.name);
  if (selected.empty()) return;
  std::optional<std::string> error_text;
  if (error) error_text = error->message();
  run_all(ctx, selected, "PostToolUse", tool_payload(ctx, "PostToolUse", call, error_text));
}

std::optional<std::string> Hooks::gate(const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call) const {
  if (!has_pre_tool_use_ || for_tool(Kind::PreToolUse, call.name).empty()) return std::nullopt;
  std::lock_guard lock(verdicts_mutex_);
  auto it = verdicts_.find(key_of(ctx, call));
  if (it == verdicts_.end()) return "denied: PreToolUse hooks for " + call.name + " did not run";
  return it->second;
}

std::shared_ptr<Hooks> install_with(plugin_api::ExtensionRegistryBuilder& builder, const plugin::PluginSet& plugins,
                                    const config_types::PluginLimits& limits, HookEnvironment environment) {
  std::vector<plugin::ResolvedHook> hooks;
  for (const auto& p : plugins.plugins) {
    for (const auto& hook : p.hooks) {
      if (hook.event.supported()) hooks.push_back(hook);
    }
  }
  auto runner = std::make_shared<Hooks>(std::move(hooks), limits.hook_timeout_millis, std::move(environment));
  builder.add_turn_lifecycle(runner);
  builder.add_tool_lifecycle(runner);
  builder.add_gate(plugin_api::ContextGate(
      [runner](const plugin_api::ExtensionContext& ctx, const protocol::ToolCall& call) { return runner->gate(ctx, call); }));
  return runner;
}

}  // namespace vesk::hooks
