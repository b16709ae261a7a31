// The five interfaces through which a component takes part in a session
// without the core knowing it: tools, context for the model, reactions to
// turns and tool calls, and approval review.
//
// Contributors are shared between sessions and called from their threads, so
// every implementation must be thread-safe. The core calls the contributors of
// one list one after another, in registration order, and waits for each; a
// call that blocks (a reviewer asking a person) should give up when the
// context's cancel token fires.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "plugin-api/approval.hpp"
#include "plugin-api/context.hpp"
#include "plugin-api/tool_fwd.hpp"
#include "protocol/ids.hpp"
#include "protocol/message.hpp"
#include "protocol/tool.hpp"

namespace vesk::plugin_api {

class ToolContributor {
 public:
  virtual ~ToolContributor() = default;
  // Asked before every model call, so it must be cheap. A tool may keep a copy
  // of the context to record events when it runs.
  virtual std::vector<std::shared_ptr<tool::ToolDyn>> tools(const ExtensionContext& ctx) = 0;
};

class ContextContributor {
 public:
  virtual ~ContextContributor() = default;
  // Pieces given to the model as user messages at the start of every model call.
  virtual std::vector<ContextFragment> contribute_step_context(const ExtensionContext&) { return {}; }
  // Pieces of the system prompt, asked each time it is assembled.
  virtual std::vector<ContextFragment> contribute_turn_context(const ExtensionContext&) { return {}; }
};

class TurnLifecycleContributor {
 public:
  virtual ~TurnLifecycleContributor() = default;
  // After the turn's start is recorded, before its first model call.
  virtual void on_turn_start(const ExtensionContext& ctx, const protocol::TurnId& turn) = 0;
  // After the turn's steps; `stop` is Cancelled when the steps failed.
  virtual void on_turn_end(const ExtensionContext& ctx, const protocol::TurnId& turn,
                           const protocol::StopReason& stop) = 0;
};

class ToolLifecycleContributor {
 public:
  virtual ~ToolLifecycleContributor() = default;
  // Before the call's gates and approval. Refusing a call is a gate's job.
  virtual void on_tool_start(const ExtensionContext& ctx, const protocol::ToolCall& call) = 0;
  // Once the call is over: `error` is null on success, the tool's error when it
  // failed, and a denial carrying the reason when it was refused.
  virtual void on_tool_finish(const ExtensionContext& ctx, const protocol::ToolCall& call,
                              const tool::ToolError* error) = 0;
};

class ApprovalReviewContributor {
 public:
  virtual ~ApprovalReviewContributor() = default;
  // Whether this reviewer decides by itself rather than asking a person.
  virtual bool automatic() const { return false; }
  // Whether it wants to be asked in the ordinary case.
  virtual bool on_request() const { return true; }
  // A verdict, or nothing to abstain and pass the request on.
  virtual std::optional<ApprovalDecision> review(const ExtensionContext& ctx, const ApprovalRequest& request) = 0;
};

}  // namespace vesk::plugin_api
