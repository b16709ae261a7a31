/*
 * Runs one tool call from lookup to the result the model sees. The tool is looked up by name,
 * lifecycle contributors hear of the start, and gates may refuse. The approval requirement for
 * these arguments decides whether reviewers are asked, unless the name is remembered as always
 * allowed. The tool then runs, after the turn's snapshot or while it waits for it itself, under
 * its time limit. Once on_tool_start has run, every path ends in exactly one on_tool_finish,
 * either through refuse or at the end of dispatch.
 */
#include "core/dispatch.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "support/deadline.hpp"
#include "tool/error.hpp"

namespace vesk::core {

using protocol::ToolResult;
using protocol::ToolStatus;
using tool::ApprovalRequirement;
using tool::ToolError;

namespace {

// Every result carries the call's id so the model can pair it with its call, plus a single text
// block.
ToolResult text_result(const protocol::ToolCall& call, ToolStatus status, std::string text) {
  ToolResult result;
  result.id = call.id;
  result.status = status;
  result.content.push_back(protocol::ContentBlock::text(std::move(text)));
  return result;
}

// Both Cancelled and Timeout report as Cancelled; the message text is what still tells a timeout
// apart. Any other error reports as Error.
ToolStatus status_of(const ToolError& error) {
  if (error.is<ToolError::Denied>()) return ToolStatus::Denied;
  if (error.is<ToolError::Cancelled>() || error.is<ToolError::Timeout>()) return ToolStatus::Cancelled;
  return ToolStatus::Error;
}

// A null error tells contributors the call succeeded.
void finish_all(const plugin_api::ExtensionRegistry& registry, const plugin_api::ExtensionContext& ctx,
                const protocol::ToolCall& call, const ToolError* error) {
  for (const auto& contributor : registry.tool_lifecycle()) contributor->on_tool_finish(ctx, call, error);
}

using CallResult = std::expected<tool::TypedToolOutput, ToolError>;

// Runs the call; with a limit the call's cancel also fires when the limit
// passes, and a call that ends cancelled after that has timed out. The
// process-wide timer keeps the limit, so a call needs no thread of its own.
CallResult run_tool(const std::shared_ptr<tool::ToolDyn>& tool, tool::ToolCallContext context,
                    const support::JsonValue& arguments) {
  // Without a limit no deadline is started, and the tool gets the turn's cancel token unchanged.
  if (!context.time_limit_ms) return tool->call(std::move(context), arguments);
  const std::uint64_t limit_ms = *context.time_limit_ms;
  // For example, a limit of 30000 ms fires the deadline 30 s from now. The deadline is tied to the
  // turn's token, so either one can cancel the tool.
  auto limit = support::Deadline::start(std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms),
                                        context.cancel);
  // If the deadline cannot start, the tool never runs and the call fails with this custom error.
  if (!limit) return std::unexpected(ToolError::custom("time_limit_unavailable", "could not keep the time limit: " + limit.error()));
  context.cancel = limit->token();
  CallResult out = tool->call(std::move(context), arguments);
  // Only a Cancelled error after the limit passed becomes a timeout. A turn cancel before the
  // limit stays Cancelled, and other errors pass through unchanged.
  if (!out && limit->passed() && out.error().is<ToolError::Cancelled>()) {
    return std::unexpected(ToolError::timeout(limit_ms));
  }
  return out;
}

}  // namespace

DispatchOutcome refuse(const protocol::ToolCall& call, const std::string& text, bool stop,
                       const plugin_api::ExtensionRegistry& registry, const plugin_api::ExtensionContext& ctx) {
  // The model gets the text wrapped by denied_text, while contributors get the raw text inside a
  // Denied error.
  DispatchOutcome out{text_result(call, ToolStatus::Denied, plugin_api::denied_text(text)), stop};
  ToolError error = ToolError::denied(text);
  finish_all(registry, ctx, call, &error);
  return out;
}

ToolResult cancelled_result(const protocol::ToolCall& call) {
  return text_result(call, ToolStatus::Cancelled, ToolError::cancelled().message());
}

DispatchOutcome dispatch(const protocol::ToolCall& call, const DispatchEnv& env, std::optional<std::string> evidence) {
  auto tool = env.tools.find(call.name);
  // An unknown name fails before any lifecycle hook, so neither on_tool_start nor on_tool_finish
  // runs for it.
  if (!tool) {
    return {text_result(call, ToolStatus::Error,
                        fmt::format("unknown tool `{}`; available tools: {}", call.name, fmt::join(env.tools.ids(), ", "))),
            false};
  }
  // Start is announced before the gates, which is why each refusal below goes through refuse to
  // send the matching finish.
  for (const auto& contributor : env.registry.tool_lifecycle()) contributor->on_tool_start(env.ctx, call);
  if (auto refusal = env.registry.check_gates(env.ctx, call)) return refuse(call, *refusal, false, env.registry, env.ctx);

  // The requirement depends on the root and the arguments, so one tool may need approval for one
  // call and not for another.
  ApprovalRequirement requirement = tool->call_approval(env.root, call.arguments);
  tool::ToolCapabilities caps = tool->capabilities();
  caps.approval = requirement;
  // The session memory skips review only for ByPolicy and AutoAllowed requirements. A requirement
  // of any other kind is reviewed even after AllowForSession.
  bool remembered = (requirement == ApprovalRequirement::ByPolicy || requirement == ApprovalRequirement::AutoAllowed) &&
                    env.approvals.is_always_allowed(call.name);
  std::optional<std::string> note;
  if (auto reason = approval_reason(env.policy, caps); reason && !remembered) {
    plugin_api::ApprovalRequest request{call, *reason, std::move(evidence)};
    auto decision = review(env.registry, env.ctx, request, requirement, env.policy);
    // With no reviewer to answer, the call is denied but the turn goes on.
    if (!decision) return refuse(call, plugin_api::nobody_to_ask_text(call.name), false, env.registry, env.ctx);
    using D = plugin_api::ApprovalDecision;
    // Only Allow carries a note, and it is added only if the tool then succeeds.
    if (auto* allow = std::get_if<D::Allow>(&decision->verdict)) {
      note = allow->note;
    } else if (std::holds_alternative<D::AllowForSession>(decision->verdict)) {
      env.approvals.allow_always(call.name);
    } else if (auto* deny = std::get_if<D::Deny>(&decision->verdict)) {
      return refuse(call, deny->reason, false, env.registry, env.ctx);
    } else if (auto* stop = std::get_if<D::DenyAndStop>(&decision->verdict)) {
      // Only DenyAndStop sets stop, which ends the turn.
      return refuse(call, stop->reason, true, env.registry, env.ctx);
    }
  }

  tool::ToolCallContext context{caps.timeout_ms, call.id, env.root, env.cancel, env.notify_person};
  // The outcome starts as Cancelled, so a snapshot wait that returns false reports a cancelled
  // call without running the tool.
  CallResult outcome = std::unexpected(ToolError::cancelled());
  // A tool that waits for the snapshot itself starts at once with the wait function. Any other
  // tool waits here, and an empty function means it starts at once.
  if (caps.waits_for_snapshot) {
    context.snapshot_staged = env.snapshot_staged;
    outcome = run_tool(tool, std::move(context), call.arguments);
  } else if (!env.snapshot_staged || env.snapshot_staged(env.cancel)) {
    outcome = run_tool(tool, std::move(context), call.arguments);
  }
  DispatchOutcome out;
  if (outcome) {
    out.result.id = call.id;
    out.result.status = ToolStatus::Ok;
    out.result.content = std::move(outcome->content);
    // The approval note goes after the tool's own content.
    if (note) out.result.content.push_back(protocol::ContentBlock::text(plugin_api::approval_note_text(*note)));
    out.result.value = std::move(outcome->value);
    finish_all(env.registry, env.ctx, call, nullptr);
  } else {
    out.result = text_result(call, status_of(outcome.error()), outcome.error().message());
    finish_all(env.registry, env.ctx, call, &outcome.error());
  }
  return out;
}

}  // namespace vesk::core
