// For the editor server's tests: a conversation that records what it was
// asked and answers prompts as told.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversation/conversation.hpp"

namespace vesk::acp::testing {

// Stands in for a conversation in the editor server's tests. Each setting or prompt it handles is
// added as a short text to a call list, and calls() returns that list as a copy under the same
// mutex, so a test can check the whole sequence in order. The public fields steer its replies:
// prompt_error makes prompts fail after they are recorded, and sandbox_refusal makes sandbox
// changes fail without being recorded. Queries such as rewind points, changed files, transcripts
// and new sessions answer at once with empty results.
class RecordingConversation final : public conversation::Conversation {
 public:
  void set_task_previews(std::shared_ptr<conversation::TaskPreviews>) override {}
  std::optional<conversation::TaskPreview> task_preview(const std::string&) override { return std::nullopt; }
  void set_subagent_transcripts(std::shared_ptr<conversation::SubagentTranscripts>) override {}
  conversation::Answer<std::vector<protocol::SessionEvent>> subagent_transcript(const std::string&) override {
    return conversation::Answer<std::vector<protocol::SessionEvent>>::ready(std::vector<protocol::SessionEvent>{});
  }
  conversation::Answer<std::monostate> prompt(std::string text) override {
    // The prompt is recorded even when prompt_error is set, so a test sees the attempt before the
    // failure; prompt("hi") records "prompt hi".
    record("prompt " + text);
    if (prompt_error) return conversation::Answer<std::monostate>::ready(std::unexpected(*prompt_error));
    return conversation::Answer<std::monostate>::ready(std::monostate{});
  }
  void cancel() override { record("cancel"); }
  void respond_to_permission(const conversation::PermissionId& id, conversation::PermissionAnswer answer,
                             std::optional<std::string>) override {
    std::lock_guard guard(mutex_);
    // Permission answers go to the public answers list as (id value, answer) pairs, not to the
    // call list.
    answers.emplace_back(id.value, answer);
  }
  void set_approval_policy(conversation::ApprovalPolicy policy) override {
    // The policy is recorded as the enum's integer value, so a test expects a form like "policy
    // 2", not a name.
    record("policy " + std::to_string(static_cast<int>(policy)));
  }
  void set_session_mode(conversation::SessionMode mode) override {
    record("mode " + std::to_string(static_cast<int>(mode)));
  }
  void set_reasoning_effort(std::optional<protocol::ReasoningEffort> effort) override {
    record(effort ? "effort " + std::string(protocol::word(*effort)) : "effort none");
  }
  void set_service_tier(std::optional<conversation::ServiceTier>) override {}
  std::expected<void, std::string> set_sandbox_mode(conversation::SandboxMode mode) override {
    // The refusal is returned before record runs, so a refused sandbox change leaves no entry in
    // the call list.
    if (sandbox_refusal) return std::unexpected(*sandbox_refusal);
    record("sandbox " + std::to_string(static_cast<int>(mode)));
    return {};
  }
  void set_model(std::string model) override { record("model " + model); }
  conversation::Answer<std::monostate> new_session() override {
    return conversation::Answer<std::monostate>::ready(std::monostate{});
  }
  conversation::Answer<std::monostate> new_session_on(std::string, std::optional<std::string>) override {
    return conversation::Answer<std::monostate>::ready(std::monostate{});
  }
  conversation::Answer<std::vector<conversation::RewindPoint>> rewind_points() override {
    return conversation::Answer<std::vector<conversation::RewindPoint>>::ready(std::vector<conversation::RewindPoint>{});
  }
  conversation::Answer<std::vector<std::string>> changed_since(std::uint64_t) override {
    return conversation::Answer<std::vector<std::string>>::ready(std::vector<std::string>{});
  }
  conversation::Answer<std::optional<conversation::Rewound>> rewind(std::uint64_t, conversation::RewindScope) override {
    return conversation::Answer<std::optional<conversation::Rewound>>::ready(std::nullopt);
  }

  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    // The copy is made under the lock, so a test can read it while other threads still record.
    return calls_;
  }

  std::optional<std::string> sandbox_refusal;
  std::optional<conversation::ConversationError> prompt_error;  // every prompt fails with it
  std::vector<std::pair<std::string, conversation::PermissionAnswer>> answers;

 private:
  // Every recorded call goes through here, and the lock keeps entries in the order the calls
  // arrive.
  void record(std::string call) {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace vesk::acp::testing
