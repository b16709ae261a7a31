// What the interactive front end needs of the task registries, behind the
// conversation's own interfaces: previews of background commands, the
// transcripts of subagents, and the two forwarders that turn the registries'
// published lists into the conversation's view lists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversation/conversation.hpp"
#include "subagent/host.hpp"
#include "support/cancel_token.hpp"
#include "support/channel.hpp"
#include "tasks/commands.hpp"

namespace vesk::cli {

class ShellPreviews final : public conversation::TaskPreviews {
 public:
  explicit ShellPreviews(std::shared_ptr<tasks::BackgroundTasks> tasks) : tasks_(std::move(tasks)) {}
  std::optional<conversation::TaskPreview> preview(const std::string& task_id) override;

 private:
  std::shared_ptr<tasks::BackgroundTasks> tasks_;
};

class ChildTranscripts final : public conversation::SubagentTranscripts {
 public:
  explicit ChildTranscripts(std::shared_ptr<subagent::SubagentHost> host) : host_(std::move(host)) {}
  void reset() override;
  // Reads the file on a thread of its own, so the caller's loop never waits on it.
  conversation::Answer<std::vector<protocol::SessionEvent>> load(const std::string& agent_id) override;

 private:
  std::shared_ptr<subagent::SubagentHost> host_;
};

std::vector<conversation::TaskView> task_views_of(const std::vector<tasks::TaskSnapshot>& snapshots);
std::vector<conversation::SubagentView> subagent_views_of(const std::vector<subagent::AgentProgress>& progress);

// Forward until the registry's channel closes, nobody receives the views or
// `stop` fires. Blocking: run each on a thread of its own.
void forward_task_views(support::Receiver<std::vector<tasks::TaskSnapshot>> from,
                        support::Sender<std::vector<conversation::TaskView>> to,
                        const support::CancelToken& stop = {});
void forward_subagent_views(support::Receiver<std::vector<subagent::AgentProgress>> from,
                            support::Sender<std::vector<conversation::SubagentView>> to,
                            const support::CancelToken& stop = {});

// The two forwarders of one interactive session, each on a thread of its
// own, feeding the receivers the conversation is opened with. The registries
// outlive the session (the composition holds them), so their channels do not
// close when it ends: dropping this stops both threads and joins them.
class ViewForwarders {
 public:
  // A registry that is absent leaves its receiver empty; so does one whose
  // thread could not start, and `refused` says why (the ones after it are
  // not started).
  ViewForwarders(const std::shared_ptr<tasks::BackgroundTasks>& background,
                 const std::shared_ptr<subagent::SubagentHost>& host);
  ~ViewForwarders();
  ViewForwarders(const ViewForwarders&) = delete;
  ViewForwarders& operator=(const ViewForwarders&) = delete;

  std::optional<support::Receiver<std::vector<conversation::TaskView>>> tasks;
  std::optional<support::Receiver<std::vector<conversation::SubagentView>>> subagents;
  std::optional<std::string> refused;

 private:
  support::CancelSource stop_;
  std::vector<std::jthread> threads_;
};

}  // namespace vesk::cli
