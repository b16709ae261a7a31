// A conversation for the view tests: task previews from a table, and subagent
// transcript loads that wait until the test answers them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conversation/conversation.hpp"
#include "support/one_shot.hpp"

namespace vesk::tui::views_testing {

class ViewsConversation final : public conversation::Conversation {
 public:
  using Events = std::vector<protocol::SessionEvent>;
  using Result = conversation::Answer<Events>::Result;

  struct Load {
    std::string id;
    std::optional<support::OneShotSender<Result>> reply;
  };

  void set_task_previews(std::shared_ptr<conversation::TaskPreviews>) override {}
  std::optional<conversation::TaskPreview> task_preview(const std::string& id) override {
    auto found = previews.find(id);
    if (found == previews.end()) return std::nullopt;
    return found->second;
  }
  void set_subagent_transcripts(std::shared_ptr<conversation::SubagentTranscripts>) override {}
  conversation::Answer<Events> subagent_transcript(const std::string& id) override {
    auto [tx, rx] = support::oneshot<Result>();
    loads.push_back(Load{id, std::move(tx)});
    return conversation::Answer<Events>(std::move(rx));
  }
  conversation::Answer<std::monostate> prompt(std::string) override { return done(); }
  void cancel() override { ++cancels; }
  void respond_to_permission(const conversation::PermissionId&, conversation::PermissionAnswer,
                             std::optional<std::string>) override {}
  void set_approval_policy(conversation::ApprovalPolicy) override {}
  void set_session_mode(conversation::SessionMode) override {}
  void set_reasoning_effort(std::optional<protocol::ReasoningEffort>) override {}
  void set_service_tier(std::optional<conversation::ServiceTier>) override {}
  std::expected<void, std::string> set_sandbox_mode(conversation::SandboxMode) override { return {}; }
  void set_model(std::string) override {}
  conversation::Answer<std::monostate> new_session() override { return done(); }
  conversation::Answer<std::monostate> new_session_on(std::string, std::optional<std::string>) override {
    return done();
  }
  conversation::Answer<std::vector<conversation::RewindPoint>> rewind_points() override {
    return conversation::Answer<std::vector<conversation::RewindPoint>>::ready({});
  }
  conversation::Answer<std::vector<std::string>> changed_since(std::uint64_t) override {
    return conversation::Answer<std::vector<std::string>>::ready({});
  }
  conversation::Answer<std::optional<conversation::Rewound>> rewind(std::uint64_t, protocol::RewindScope) override {
    return conversation::Answer<std::optional<conversation::Rewound>>::ready(std::nullopt);
  }

  // Answers the newest load.
  void answer(Result result) { (void)loads.back().reply->send(std::move(result)); }
  // The newest load's reader goes away without answering.
  void drop() { loads.back().reply.reset(); }

  std::map<std::string, conversation::TaskPreview> previews;
  std::vector<Load> loads;
  int cancels = 0;

 private:
  static conversation::Answer<std::monostate> done() {
    return conversation::Answer<std::monostate>::ready(std::monostate{});
  }
};

}  // namespace vesk::tui::views_testing
