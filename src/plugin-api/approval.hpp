// The records of approval review: what a reviewer is asked about a tool call
// that needs approval, and the verdicts it may give.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "protocol/tool.hpp"

namespace vesk::plugin_api {

struct ApprovalRequest {
  protocol::ToolCall call;  // a copy of the call under review
  std::string reason;       // why it needs approval, as the core words it
  // For a command outside the sandbox: the conversation's latest sandboxed
  // `bash` call and what it returned.
  std::optional<std::string> evidence;
};

struct ApprovalDecision {
  // The call runs; a note reaches the model with the call's result.
  struct Allow {
    std::optional<std::string> note;
  };
  // The call runs, and the tool is not asked about again this session.
  struct AllowForSession {};
  // The call is refused with the reason.
  struct Deny {
    std::string reason;
  };
  // Refused, and the turn ends as cancelled once this step's calls are handled.
  struct DenyAndStop {
    std::string reason;
  };

  std::variant<Allow, AllowForSession, Deny, DenyAndStop> verdict;

  static ApprovalDecision allow(std::optional<std::string> note = std::nullopt) { return {Allow{std::move(note)}}; }
  static ApprovalDecision allow_for_session() { return {AllowForSession{}}; }
  static ApprovalDecision deny(std::string reason) { return {Deny{std::move(reason)}}; }
  static ApprovalDecision deny_and_stop(std::string reason) { return {DenyAndStop{std::move(reason)}}; }

  bool allows() const { return verdict.index() <= 1; }
};

// The text block appended to a call's result when an approval came with a note.
std::string approval_note_text(const std::string& note);
// A refused call's result text.
std::string denied_text(const std::string& reason);
// The refusal when no chosen reviewer decided.
std::string nobody_to_ask_text(const std::string& tool_name);

}  // namespace vesk::plugin_api
