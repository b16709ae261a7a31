#include "conversation/publisher.hpp"

#include <atomic>
#include <future>
#include <utility>

#include "support/on_demand_worker.hpp"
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
          [](T::Notice& n) { return Update{Update::Notice{std::move(n.text)}}; },
      },
      update.value);
}

namespace {

// One source of the publisher: a receiver, what its values become, and
// whether it has closed.
template <class T>
struct Source {
  support::Receiver<T>* receiver;
  Update (*translate)(T);
  bool closed = false;

  // Takes one value if one is ready.
  std::optional<Update> take() {
    if (closed || receiver == nullptr) return std::nullopt;
    auto got = receiver->try_recv();
    if (got) return translate(std::move(*got));
    if (got.error() == support::RecvError::closed) closed = true;
    return std::nullopt;
  }
};

// One worker runs the passes, one at a time, so the state needs no lock.
class Publishing {
 public:
  Publishing(PublisherInputs in, std::function<void()> ended) : in_(std::move(in)), ended_(std::move(ended)) {}

  // Forwards what is ready; ends for good when the turn updates have closed
  // and are drained, or when nobody receives the updates any more.
  void pass() {
    if (over_) return;
    for (;;) {
      // One value per round, taken in priority order, so a burst of turn
      // updates goes out before a permission request that arrived during it.
      std::optional<Update> next = turns_.take();
      while (!next && (next = pending_.take())) {
        const auto& request = std::get<Update::PermissionRequested>(next->value);
        if (in_.approvals && !in_.approvals->waiting(request.id)) next.reset();
      }
      if (!next) next = subagents_.take();
      if (!next) next = tasks_.take();
      if (!next) break;
      if (!in_.updates.send(std::move(*next))) return end();  // the front end is gone
    }
    if (turns_.closed) end();
  }

  template <class Ring>
  void listen(const Ring& ring) {
    in_.turn_updates.on_ready(ring);
    in_.pending.on_ready(ring);
    if (in_.subagents) in_.subagents->on_ready(ring);
    if (in_.tasks) in_.tasks->on_ready(ring);
  }

 private:
  void end() {
    over_ = true;
    listen(std::function<void()>());
    { PublisherInputs gone = std::move(in_); }
    auto ended = std::move(ended_);
    if (ended) ended();
  }

  PublisherInputs in_;
  std::function<void()> ended_;
  bool over_ = false;
  Source<core::TurnUpdate> turns_{&in_.turn_updates, translate};
  Source<Pending> pending_{&in_.pending, [](Pending p) {
    return Update{Update::PermissionRequested{std::move(p.id), std::move(p.call), std::move(p.reason)}};
  }};
  Source<std::vector<SubagentView>> subagents_{
      in_.subagents ? &*in_.subagents : nullptr,
      [](std::vector<SubagentView> v) { return Update{Update::SubagentsChanged{std::move(v)}}; }};
  Source<std::vector<TaskView>> tasks_{
      in_.tasks ? &*in_.tasks : nullptr,
      [](std::vector<TaskView> v) { return Update{Update::TasksChanged{std::move(v)}}; }};
};

}  // namespace

void start_publishing(PublisherInputs in, std::function<void()> ended) {
  auto publishing = std::make_shared<Publishing>(std::move(in), std::move(ended));
  auto worker = support::OnDemandWorker::make("publisher", [publishing] { publishing->pass(); });
  // The sources hold the worker, and through it the publisher, until it ends.
  // Their rings count only once every hook is set: a pass started by an
  // earlier one could end the publisher, and let go of the sources, while
  // the rest were being set. The wake that follows answers those rings.
  auto listening = std::make_shared<std::atomic<bool>>(false);
  publishing->listen([worker, listening] {
    if (listening->load()) (void)worker->wake();
  });
  listening->store(true);
  (void)worker->wake();  // for what was queued before
}

void publish(PublisherInputs in) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  start_publishing(std::move(in), [ended] { ended->set_value(); });
  done.wait();
}

}  // namespace vesk::conversation
