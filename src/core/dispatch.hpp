// Running one tool call of a turn: lifecycle contributors, gates, approval
// (memory, reason, reviewers), the tool under its time limit, and turning
// every outcome into the ToolResult the model sees next. Nothing here fails
// the turn; the turn loop (turn.cpp) records the call around it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config-types/vocabulary.hpp"
#include "core/approval.hpp"
#include "core/tool_set.hpp"
#include "paths/abs_path.hpp"
#include "plugin-api/context.hpp"
#include "plugin-api/registry.hpp"
#include "protocol/tool.hpp"
#include "support/cancel_token.hpp"

namespace vesk::core {

struct DispatchEnv {
  const ToolSet& tools;
  const plugin_api::ExtensionRegistry& registry;
  const plugin_api::ExtensionContext& ctx;
  const paths::AbsPath& root;
  ApprovalMemory& approvals;
  config_types::ApprovalPolicy policy;
  support::CancelToken cancel;  // the turn's, handed to the tool
  std::function<void(std::string)> notify_person = {};  // handed to the tool
  // While the turn's snapshot is being taken: waits until it holds the tree
  // (false: `cancel` fired first). A tool that waits for the snapshot itself
  // gets this; any other starts once it gave true, and not at all when the
  // turn's cancel came first. (Contributors wait through the context.)
  std::function<bool(const support::CancelToken&)> snapshot_staged = {};
};

struct DispatchOutcome {
  protocol::ToolResult result;
  bool stop = false;  // a reviewer denied and stopped the turn
};

DispatchOutcome dispatch(const protocol::ToolCall& call, const DispatchEnv& env,
                         std::optional<std::string> evidence);

// Answers the call without running it: status denied, "Denied: {}".
DispatchOutcome refuse(const protocol::ToolCall& call, const std::string& text, bool stop,
                       const plugin_api::ExtensionRegistry& registry, const plugin_api::ExtensionContext& ctx);

// The answer to a call the turn will not run because it was cancelled or
// stopped before the call's turn came (or its arguments were cut off).
protocol::ToolResult cancelled_result(const protocol::ToolCall& call);

}  // namespace vesk::core
