// The base of the interface tests' conversations: every call is accepted and
// answered at once with nothing (an empty list, no preview, no rewind). A
// test's own conversation overrides only the calls it records or scripts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "conversation/conversation.hpp"

namespace vesk::tui::testing {

// Every override ignores its arguments and keeps no state, so one instance serves any number of
// calls in any order; a derived test overrides chosen calls and keeps the rest.
class QuietConversation : public conversation::Conversation {
 public:
  template <class T>
  using Answer = conversation::Answer<T>;

  void set_task_previews(std::shared_ptr<conversation::TaskPreviews>) override {}
  std::optional<conversation::TaskPreview> task_preview(const std::string&) override { return std::nullopt; }
  void set_subagent_transcripts(std::shared_ptr<conversation::SubagentTranscripts>) override {}
  // Any subagent id gets an empty event list.
  Answer<std::vector<protocol::SessionEvent>> subagent_transcript(const std::string&) override {
    return Answer<std::vector<protocol::SessionEvent>>::ready({});
  }
  // Prompts and both new-session calls complete through done(), a success that carries no value.
  Answer<std::monostate> prompt(std::string) override { return done(); }
  void cancel() override {}
  void respond_to_permission(const conversation::PermissionId&, conversation::PermissionAnswer,
                             std::optional<std::string>) override {}
  void set_approval_policy(conversation::ApprovalPolicy) override {}
  void set_session_mode(conversation::SessionMode) override {}
  void set_reasoning_effort(std::optional<protocol::ReasoningEffort>) override {}
  void set_service_tier(std::optional<conversation::ServiceTier>) override {}
  // An empty expected means the sandbox change is accepted, never refused with a message.
  std::expected<void, std::string> set_sandbox_mode(conversation::SandboxMode) override { return {}; }
  void set_model(std::string) override {}
  Answer<std::monostate> new_session() override { return done(); }
  Answer<std::monostate> new_session_on(std::string, std::optional<std::string>) override { return done(); }
  Answer<std::vector<conversation::RewindPoint>> rewind_points() override {
    return Answer<std::vector<conversation::RewindPoint>>::ready({});
  }
  // No changed entries are reported for any starting number.
  Answer<std::vector<std::string>> changed_since(std::uint64_t) override {
    return Answer<std::vector<std::string>>::ready({});
  }
  // No rewind point is ever found, so rewinding reports nothing rewound for any id and scope.
  Answer<std::optional<conversation::Rewound>> rewind(std::uint64_t, protocol::RewindScope) override {
    return Answer<std::optional<conversation::Rewound>>::ready(std::nullopt);
  }

 protected:
  // Protected so a derived test conversation can complete its own overridden calls with the same
  // finished answer.
  static Answer<std::monostate> done() { return Answer<std::monostate>::ready(std::monostate{}); }
};

}  // namespace vesk::tui::testing
