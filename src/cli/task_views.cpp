#include "cli/task_views.hpp"

#include <chrono>
#include <thread>

#include "support/one_shot.hpp"

namespace vesk::cli {

std::optional<conversation::TaskPreview> ShellPreviews::preview(const std::string& task_id) {
  auto preview = tasks_->preview(task_id);
  if (!preview) return std::nullopt;
  return conversation::TaskPreview{std::move(preview->tail), preview->dropped};
}

void ChildTranscripts::reset() { host_->reset(); }

conversation::Answer<std::vector<protocol::SessionEvent>> ChildTranscripts::load(const std::string& agent_id) {
  using Result = conversation::Answer<std::vector<protocol::SessionEvent>>::Result;
  auto [tx, rx] = support::oneshot<Result>();
  std::thread([host = host_, id = agent_id, tx = std::move(tx)]() mutable {
    auto events = host->transcript(id);
    if (events) {
      (void)tx.send(Result(std::move(*events)));
    } else {
      (void)tx.send(Result(std::unexpected(conversation::ConversationError::failed(std::move(events.error())))));
    }
  }).detach();
  return conversation::Answer<std::vector<protocol::SessionEvent>>(std::move(rx));
}

std::vector<conversation::TaskView> task_views_of(const std::vector<tasks::TaskSnapshot>& snapshots) {
  std::vector<conversation::TaskView> views;
  views.reserve(snapshots.size());
  for (const auto& s : snapshots) views.push_back({s.id, std::string(s.kind), s.description, s.state.label()});
  return views;
}

std::vector<conversation::SubagentView> subagent_views_of(const std::vector<subagent::AgentProgress>& progress) {
  std::vector<conversation::SubagentView> views;
  views.reserve(progress.size());
  for (const auto& p : progress) {
    std::optional<std::string> status;
    if (p.status) status = std::string(subagent::status_text(*p.status));
    views.push_back({p.agent_id, p.task, p.title, p.tokens, std::move(status)});
  }
  return views;
}

namespace {
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
}  // namespace

void forward_task_views(support::Receiver<std::vector<tasks::TaskSnapshot>> from,
                        support::Sender<std::vector<conversation::TaskView>> to, const support::CancelToken& stop) {
  while (auto list = from.recv_until(kNoDeadline, stop)) {
    if (!to.send(task_views_of(*list))) return;
  }
}

void forward_subagent_views(support::Receiver<std::vector<subagent::AgentProgress>> from,
                            support::Sender<std::vector<conversation::SubagentView>> to,
                            const support::CancelToken& stop) {
  while (auto list = from.recv_until(kNoDeadline, stop)) {
    if (!to.send(subagent_views_of(*list))) return;
  }
}

ViewForwarders::ViewForwarders(const std::shared_ptr<tasks::BackgroundTasks>& background,
                               const std::shared_ptr<subagent::SubagentHost>& host) {
  if (background) {
    auto [tx, rx] = support::channel<std::vector<conversation::TaskView>>();
    tasks.emplace(std::move(rx));
    threads_.emplace_back([from = background->subscribe(), to = std::move(tx), stop = stop_.token()]() mutable {
      forward_task_views(std::move(from), std::move(to), stop);
    });
  }
  if (host) {
    auto [tx, rx] = support::channel<std::vector<conversation::SubagentView>>();
    subagents.emplace(std::move(rx));
    threads_.emplace_back([from = host->subscribe(), to = std::move(tx), stop = stop_.token()]() mutable {
      forward_subagent_views(std::move(from), std::move(to), stop);
    });
  }
}

ViewForwarders::~ViewForwarders() {
  stop_.cancel();
  for (auto& thread : threads_) thread.join();
}

}  // namespace vesk::cli
