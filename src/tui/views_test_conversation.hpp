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
#include "tui/test_conversation.hpp"

namespace vesk::tui::views_testing {

class ViewsConversation final : public tui::testing::QuietConversation {
 public:
  using Events = std::vector<protocol::SessionEvent>;
  using Result = conversation::Answer<Events>::Result;

  struct Load {
    std::string id;
    std::optional<support::OneShotSender<Result>> reply;
  };

  std::optional<conversation::TaskPreview> task_preview(const std::string& id) override {
    auto found = previews.find(id);
    if (found == previews.end()) return std::nullopt;
    return found->second;
  }
  conversation::Answer<Events> subagent_transcript(const std::string& id) override {
    auto [tx, rx] = support::oneshot<Result>();
    loads.push_back(Load{id, std::move(tx)});
    return conversation::Answer<Events>(std::move(rx));
  }
  void cancel() override { ++cancels; }

  // Answers the newest load.
  void answer(Result result) { (void)loads.back().reply->send(std::move(result)); }
  // The newest load's reader goes away without answering.
  void drop() { loads.back().reply.reset(); }

  std::map<std::string, conversation::TaskPreview> previews;
  std::vector<Load> loads;
  int cancels = 0;
};

}  // namespace vesk::tui::views_testing
