/*
 * Fills the builder's lists in call order, and build() moves them into a registry. The gates
 * become one shared, immutable list, and check_gates walks it in order.
 */
#include "plugin-api/registry.hpp"

namespace vesk::plugin_api {

void ExtensionRegistryBuilder::add_tool_contributor(std::shared_ptr<ToolContributor> contributor) {
  tool_contributors_.push_back(std::move(contributor));
}

void ExtensionRegistryBuilder::add_context_contributor(std::shared_ptr<ContextContributor> contributor) {
  context_contributors_.push_back(std::move(contributor));
}

void ExtensionRegistryBuilder::add_turn_lifecycle(std::shared_ptr<TurnLifecycleContributor> contributor) {
  turn_lifecycle_.push_back(std::move(contributor));
}

void ExtensionRegistryBuilder::add_tool_lifecycle(std::shared_ptr<ToolLifecycleContributor> contributor) {
  tool_lifecycle_.push_back(std::move(contributor));
}

void ExtensionRegistryBuilder::add_approval_reviewer(std::shared_ptr<ApprovalReviewContributor> reviewer) {
  approval_reviewers_.push_back(std::move(reviewer));
}

void ExtensionRegistryBuilder::add_gate(ToolGate gate) {
  // Wraps a context-free gate so it ignores the context, which lets both kinds of gate share one
  // list and one order of registration.
  gates_.push_back([gate = std::move(gate)](const ExtensionContext&, const protocol::ToolCall& call) { return gate(call); });
}
void ExtensionRegistryBuilder::add_gate(ContextGate gate) { gates_.push_back(std::move(gate)); }

// Rvalue-qualified: it moves every list out, so the builder is left moved-from and is not meant to
// be built again.
ExtensionRegistry ExtensionRegistryBuilder::build() && {
  ExtensionRegistry registry;
  registry.tool_contributors_ = std::move(tool_contributors_);
  registry.context_contributors_ = std::move(context_contributors_);
  registry.turn_lifecycle_ = std::move(turn_lifecycle_);
  registry.tool_lifecycle_ = std::move(tool_lifecycle_);
  registry.approval_reviewers_ = std::move(approval_reviewers_);
  // The gates are frozen into a shared const vector, so every copy of the registry points at the
  // same list.
  registry.gates_ = std::make_shared<const std::vector<ContextGate>>(std::move(gates_));
  return registry;
}

// Even an empty registry holds a non-null gate list, so gates() and check_gates work on it without
// a check.
ExtensionRegistry::ExtensionRegistry() : gates_(std::make_shared<const std::vector<ContextGate>>()) {}

std::optional<std::string> ExtensionRegistry::check_gates(const ExtensionContext& ctx,
                                                          const protocol::ToolCall& call) const {
  for (const auto& gate : *gates_) {
    // Stops at the first gate that refuses; the gates after it are not consulted.
    if (auto refusal = gate(ctx, call)) return refusal;
  }
  return std::nullopt;
}

}  // namespace vesk::plugin_api
