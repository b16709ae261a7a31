// The plain records of the tool interface: what a tool declares about itself
// (capabilities, approval need, kind), what it is handed when the tool list is
// built and when it is called, and what a successful call gives back. The core
// reads them to decide approval and snapshots; tools fill them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paths/abs_path.hpp"
#include "protocol/ids.hpp"
#include "protocol/message.hpp"
#include "support/cancel_token.hpp"
#include "support/json_value.hpp"

namespace vesk::tool {

// The tool's name: the dispatch key of a session's tool set and the name the
// model calls it by.
using ToolId = std::string;

// How much asking a tool (or one call of it) needs. The decision itself is the
// core's; these only say what may skip the policy.
enum class ApprovalRequirement : std::uint8_t {
  ByPolicy = 0,        // the session's approval policy decides from the tool's kind
  Never = 1,           // never asks, whatever the policy
  AutoAllowed = 2,     // like ByPolicy, but the `auto` policy lets it run without asking
  OutsideSandbox = 3,  // always asks: "runs a command outside the sandbox"
  NeedsPerson = 4,     // always asks: "needs a person's answer"
};

// What a tool does, for approval reasons and snapshots.
enum class ToolKind : std::uint8_t {
  Read = 0,
  Search = 1,
  Edit = 2,     // "modifies files"
  Execute = 3,  // "runs a command"
  Network = 4,  // "reaches the network"
  Other = 5,    // the agent's own bookkeeping: never a reason to ask or to snapshot
};

// The reason the approval prompt shows for a kind that asks; empty for the others.
std::string_view kind_reason(ToolKind kind) noexcept;
// Whether the core snapshots the working tree before the first call of this kind.
constexpr bool snapshots_before(ToolKind kind) noexcept {
  return kind == ToolKind::Edit || kind == ToolKind::Execute || kind == ToolKind::Network;
}
// The reason shown for requirements that always ask; empty for the others.
std::string_view requirement_reason(ApprovalRequirement requirement) noexcept;

struct ToolCapabilities {
  // The call's time limit; none runs without one.
  std::optional<std::uint64_t> timeout_ms;
  bool read_only = false;
  ApprovalRequirement approval = ApprovalRequirement::ByPolicy;
  ToolKind kind = ToolKind::Other;
  // What the approval prompt says in place of the kind's words, for a tool
  // whose kind is right for snapshots and policy but would misname the call
  // (starting a subagent is not running a command). Empty: the kind's words.
  std::string_view asks_because{};
  // The tool calls ToolCallContext::snapshot_ready itself just before it
  // changes anything, so the turn's snapshot is taken beside its start;
  // any other tool starts once the snapshot holds the tree.
  bool waits_for_snapshot = false;

  bool operator==(const ToolCapabilities&) const = default;
};

// Handed to `description` and `should_list` while a request's tool list is
// built: the ids of every tool in the session's tool set, in id order.
struct ListToolsContext {
  std::vector<ToolId> tools;

  bool has(std::string_view id) const noexcept;
};

// The context of one call, built by the core and handed to the tool by value.
struct ToolCallContext {
  // The `timeout_ms` of the tool's capabilities as read for this call.
  std::optional<std::uint64_t> time_limit_ms;
  protocol::ToolCallId call_id;
  // Base of relative paths and the working directory of commands.
  paths::AbsPath workspace_root;
  // The turn's cancellation: ask it from a loop, or hand it to whatever
  // blocks (a child process, a request), which it wakes. A default token is
  // never cancelled.
  support::CancelToken cancel;
  // Tells the person something they must act on (a protected file changed
  // during the call, say), beside the result and whatever the model makes of
  // it: each front end shows it where the person looks. Empty when nobody
  // is there to tell. It may be kept past the call (by a background command
  // the call started) and called once the session is gone, when it does
  // nothing.
  std::function<void(std::string)> notify_person = {};
  // For a tool that waits for the snapshot itself: waits until the turn's
  // snapshot holds the working tree as it is now; false when `cancel` fired
  // first. Empty when there is nothing to wait for.
  std::function<bool(const support::CancelToken&)> snapshot_staged = {};

  bool cancelled() const { return cancel.cancelled(); }
  bool snapshot_ready() const { return !snapshot_staged || snapshot_staged(cancel); }
  void tell_person(std::string text) const {
    if (notify_person) notify_person(std::move(text));
  }
};

// A successful call: what the model is shown and the output record as JSON.
struct TypedToolOutput {
  std::string tool;
  std::vector<protocol::ContentBlock> content;
  support::JsonValue value;

  bool operator==(const TypedToolOutput&) const = default;
};

// What most outputs render to: one text block.
inline std::vector<protocol::ContentBlock> text_content(std::string text) {
  std::vector<protocol::ContentBlock> out;
  out.push_back(protocol::ContentBlock::text(std::move(text)));
  return out;
}

}  // namespace vesk::tool
