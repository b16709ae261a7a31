// The extension registry: the contributors and gates installed while the
// agent is composed. The composition fills an ExtensionRegistryBuilder in a
// fixed installer order and freezes it with build(); every session copies the
// frozen registry. List order is the order in which the core consults them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin-api/contributors.hpp"
#include "protocol/tool.hpp"

namespace vesk::plugin_api {

// Sees a tool call before it runs: nothing lets it proceed, a text refuses it
// with that reason. Answers at once, from any thread.
using ToolGate = std::function<std::optional<std::string>(const protocol::ToolCall&)>;
// A gate that also needs to know whose call it is: a call id is chosen by the
// model's server, so two sessions (or a subagent and its parent) can share one.
using ContextGate = std::function<std::optional<std::string>(const ExtensionContext&, const protocol::ToolCall&)>;

class ExtensionRegistry;

class ExtensionRegistryBuilder {
 public:
  void add_tool_contributor(std::shared_ptr<ToolContributor> contributor);
  void add_context_contributor(std::shared_ptr<ContextContributor> contributor);
  void add_turn_lifecycle(std::shared_ptr<TurnLifecycleContributor> contributor);
  void add_tool_lifecycle(std::shared_ptr<ToolLifecycleContributor> contributor);
  void add_approval_reviewer(std::shared_ptr<ApprovalReviewContributor> reviewer);
  void add_gate(ToolGate gate);
  void add_gate(ContextGate gate);

  ExtensionRegistry build() &&;

 private:
  friend class ExtensionRegistry;
  std::vector<std::shared_ptr<ToolContributor>> tool_contributors_;
  std::vector<std::shared_ptr<ContextContributor>> context_contributors_;
  std::vector<std::shared_ptr<TurnLifecycleContributor>> turn_lifecycle_;
  std::vector<std::shared_ptr<ToolLifecycleContributor>> tool_lifecycle_;
  std::vector<std::shared_ptr<ApprovalReviewContributor>> approval_reviewers_;
  std::vector<ContextGate> gates_;
};

class ExtensionRegistry {
 public:
  // An empty registry, as a session without extensions has.
  ExtensionRegistry();

  const std::vector<std::shared_ptr<ToolContributor>>& tool_contributors() const { return tool_contributors_; }
  const std::vector<std::shared_ptr<ContextContributor>>& context_contributors() const {
    return context_contributors_;
  }
  const std::vector<std::shared_ptr<TurnLifecycleContributor>>& turn_lifecycle() const { return turn_lifecycle_; }
  const std::vector<std::shared_ptr<ToolLifecycleContributor>>& tool_lifecycle() const { return tool_lifecycle_; }
  const std::vector<std::shared_ptr<ApprovalReviewContributor>>& approval_reviewers() const {
    return approval_reviewers_;
  }
  // Copies of a registry share this one list.
  const std::vector<ContextGate>& gates() const { return *gates_; }

  // The first gate's refusal, in registration order, or nothing.
  std::optional<std::string> check_gates(const ExtensionContext& ctx, const protocol::ToolCall& call) const;

 private:
  friend class ExtensionRegistryBuilder;
  std::vector<std::shared_ptr<ToolContributor>> tool_contributors_;
  std::vector<std::shared_ptr<ContextContributor>> context_contributors_;
  std::vector<std::shared_ptr<TurnLifecycleContributor>> turn_lifecycle_;
  std::vector<std::shared_ptr<ToolLifecycleContributor>> tool_lifecycle_;
  std::vector<std::shared_ptr<ApprovalReviewContributor>> approval_reviewers_;
  std::shared_ptr<const std::vector<ContextGate>> gates_;
};

}  // namespace vesk::plugin_api
