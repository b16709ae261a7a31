/*
 * Adapts the task registries to the conversation's interfaces: ShellPreviews and ChildTranscripts
 * wrap a BackgroundTasks and a SubagentHost, and the *_views_of functions turn registry snapshots
 * into view rows. The forward functions loop, converting each published list and passing it on
 * until their input ends, their output finds no receiver or the cancel token fires. ViewForwarders
 * runs one forwarder per registry that is present, each on its own thread under one shared cancel
 * source, and its destructor cancels them and then joins them. ChildTranscripts::load answers
 * through a one-shot channel, filled by a detached thread or, when that thread cannot start,
 * directly.
 */
#include "cli/task_views.hpp"

#include <chrono>
#include <memory>

#include "support/one_shot.hpp"
#include "support/thread_start.hpp"

namespace vesk::cli {

namespace {
// A thread's body is copyable; the channel ends it takes are not.
template <class T>
std::shared_ptr<T> held(T value) {
  return std::make_shared<T>(std::move(value));
}
}  // namespace

std::optional<conversation::TaskPreview> ShellPreviews::preview(const std::string& task_id) {
  auto preview = tasks_->preview(task_id);
  if (!preview) return std::nullopt;
  // The preview keeps the registry's count of dropped output alongside the tail.
  return conversation::TaskPreview{std::move(preview->tail), preview->dropped};
}

void ChildTranscripts::reset() { host_->reset(); }

conversation::Answer<std::vector<protocol::SessionEvent>> ChildTranscripts::load(const std::string& agent_id) {
  using Result = conversation::Answer<std::vector<protocol::SessionEvent>>::Result;
  auto [tx, rx] = support::oneshot<Result>();
  // The sender is shared between the thread's body and the failure branch below; only one of the
  // two ever sends.
  auto shared_tx = held(std::move(tx));
  // The host pointer and the id are captured by value, so the thread stays valid after load
  // returns and after this ChildTranscripts is gone.
  auto reader = support::start_thread("vesk-transcript", [host = host_, id = agent_id, shared_tx] {
    auto events = host->transcript(id);
    if (events) {
      (void)shared_tx->send(Result(std::move(*events)));
    } else {
      (void)shared_tx->send(Result(std::unexpected(conversation::ConversationError::failed(std::move(events.error())))));
    }
  });
  // When the thread cannot start, the answer carries the reason at once instead of never arriving.
  if (!reader) {
    (void)shared_tx->send(Result(std::unexpected(
        conversation::ConversationError::failed("could not start reading the transcript: " + reader.error()))));
  } else {
    // The answer is the only link to this thread, so it is detached rather than joined.
    reader->detach();
  }
  return conversation::Answer<std::vector<protocol::SessionEvent>>(std::move(rx));
}

std::vector<conversation::TaskView> task_views_of(const std::vector<tasks::TaskSnapshot>& snapshots) {
  std::vector<conversation::TaskView> views;
  views.reserve(snapshots.size());
  // state.label() gives texts such as "running" or "exited(1)", as the tests show.
  for (const auto& s : snapshots) views.push_back({s.id, std::string(s.kind), s.description, s.state.label()});
  return views;
}

std::vector<conversation::SubagentView> subagent_views_of(const std::vector<subagent::AgentProgress>& progress) {
  std::vector<conversation::SubagentView> views;
  views.reserve(progress.size());
  for (const auto& p : progress) {
    std::optional<std::string> status;
    // Status text is present only when the agent has a status.
    if (p.status) status = std::string(subagent::status_text(*p.status));
    views.push_back({p.agent_id, p.task, p.title, p.tokens, std::move(status)});
  }
  return views;
}

namespace {
// The largest time point means recv_until waits only for a list, a closed channel or a cancel.
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
}  // namespace

void forward_task_views(support::Receiver<std::vector<tasks::TaskSnapshot>> from,
                        support::Sender<std::vector<conversation::TaskView>> to, const support::CancelToken& stop) {
  // recv_until yields nothing once the channel closes or stop fires, which ends the loop.
  while (auto list = from.recv_until(kNoDeadline, stop)) {
    // A failed send means the receiver is gone, so there is no one left to forward to.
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
    auto thread = support::start_thread(
        "vesk-task-views", [from = held(background->subscribe()), to = held(std::move(tx)), stop = stop_.token()] {
          forward_task_views(std::move(*from), std::move(*to), stop);
        });
    // On failure it returns at once: tasks stays empty and the subagent forwarder is never
    // started.
    if (!thread) {
      refused = "could not start the task list: " + thread.error();
      return;
    }
    threads_.push_back(std::move(*thread));
    // The receiver is set only after its thread started, so a present receiver always has a
    // feeder.
    tasks.emplace(std::move(rx));
  }
  if (host) {
    auto [tx, rx] = support::channel<std::vector<conversation::SubagentView>>();
    auto thread = support::start_thread(
        "vesk-agent-views", [from = held(host->subscribe()), to = held(std::move(tx)), stop = stop_.token()] {
          forward_subagent_views(std::move(*from), std::move(*to), stop);
        });
    if (!thread) {
      refused = "could not start the subagent list: " + thread.error();
      return;
    }
    threads_.push_back(std::move(*thread));
    subagents.emplace(std::move(rx));
  }
}

ViewForwarders::~ViewForwarders() {
  // Cancel must come before join: the registries' channels stay open, and with no deadline each
  // forwarder would otherwise wait forever.
  stop_.cancel();
  for (auto& thread : threads_) thread.join();
}

}  // namespace vesk::cli
