#include "conversation/publisher.hpp"

#include <poll.h>

#include <array>
#include <cerrno>

#include "support/overloaded.hpp"

namespace vesk::conversation {

Update translate(core::TurnUpdate update) {
  using T = core::TurnUpdate;
  return std::visit(
      support::Overloaded{
          [](T::TurnStarted&) { return Update{Update::TurnStarted{}}; },
          [](T::TextDelta& d) { return Update{Update::MessageChunk{std::move(d.text)}}; },
          [](T::ThinkingDelta& d) { return Update{Update::ThoughtChunk{std::move(d.text)}}; },
          [](T::ToolCallStarted& s) { return Update{Update::ToolCallStarted{std::move(s.call)}}; },
          [](T::ToolCallFinished& f) { return Update{Update::ToolCallFinished{std::move(f.result)}}; },
          [](T::HostedToolCall& h) { return Update{Update::HostedToolCall{std::move(h.name), std::move(h.query)}}; },
          [](T::Usage& u) { return Update{Update::UsageReported{u.usage}}; },
          [](T::TurnFinished& f) { return Update{Update::TurnFinished{std::move(f.stop_reason)}}; },
      },
      update.value);
}

namespace {

// One source of the publisher: a receiver, what its values become, and
// whether it has closed (a closed channel polls readable for ever, so it
// leaves the poll set instead of being waited on).
template <class T, class Translate>
struct Source {
  support::Receiver<T>* receiver;
  Translate translate;
  bool closed = false;

  // Takes one value if one is ready.
  std::optional<Update> take() {
    if (closed || receiver == nullptr) return std::nullopt;
    auto got = receiver->try_recv();
    if (got) return translate(std::move(*got));
    if (got.error() == support::RecvError::closed) closed = true;
    return std::nullopt;
  }
  int fd() const { return closed || receiver == nullptr ? -1 : receiver->fd(); }
};

template <class T, class Translate>
Source<T, Translate> source(support::Receiver<T>* receiver, Translate translate) {
  return Source<T, Translate>{receiver, std::move(translate)};
}

}  // namespace

void publish(PublisherInputs in) {
  // A missing views source is one that never yields.
  std::optional<support::Sender<std::vector<SubagentView>>> idle_subagents;
  std::optional<support::Sender<std::vector<TaskView>>> idle_tasks;
  if (!in.subagents) {
    auto [tx, rx] = support::channel<std::vector<SubagentView>>();
    idle_subagents.emplace(std::move(tx));
    in.subagents.emplace(std::move(rx));
  }
  if (!in.tasks) {
    auto [tx, rx] = support::channel<std::vector<TaskView>>();
    idle_tasks.emplace(std::move(tx));
    in.tasks.emplace(std::move(rx));
  }

  auto turns = source(&in.turn_updates, [](core::TurnUpdate u) { return translate(std::move(u)); });
  auto pending = source(&in.pending, [](Pending p) {
    return Update{Update::PermissionRequested{std::move(p.id), std::move(p.call), std::move(p.reason)}};
  });
  auto subagents = source(&*in.subagents, [](std::vector<SubagentView> v) {
    return Update{Update::SubagentsChanged{std::move(v)}};
  });
  auto tasks = source(&*in.tasks, [](std::vector<TaskView> v) { return Update{Update::TasksChanged{std::move(v)}}; });

  for (;;) {
    // One value per pass, taken in priority order, so a burst of turn updates
    // goes out before a permission request that arrived during it.
    std::optional<Update> next = turns.take();
    while (!next && (next = pending.take())) {
      const auto& request = std::get<Update::PermissionRequested>(next->value);
      if (in.approvals && !in.approvals->waiting(request.id)) next.reset();
    }
    if (!next) next = subagents.take();
    if (!next) next = tasks.take();
    if (next) {
      if (!in.updates.send(std::move(*next))) return;  // the front end is gone
      continue;
    }
    if (turns.closed) return;

    std::array<struct pollfd, 4> fds{{{turns.fd(), POLLIN, 0},
                                      {pending.fd(), POLLIN, 0},
                                      {subagents.fd(), POLLIN, 0},
                                      {tasks.fd(), POLLIN, 0}}};
    if (fds[0].fd < 0) {
      // No descriptor to be had: wait on the turn updates alone, briefly, so
      // the other sources are still looked at.
      auto got = in.turn_updates.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20), {});
      if (got && !in.updates.send(translate(std::move(*got)))) return;
      continue;
    }
    while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace vesk::conversation
