/*
 * Runs a conversation's commands against its core session on a worker thread that is woken only
 * when commands are queued. `serve` creates a shared `Serving`; each wake calls `pass`, which
 * drains the command channel and visits every command with a fresh `Server`. Each `Server`
 * overload calls the current session, sends one reply on every path, and may push updates. The two
 * replacing commands build a session and swap it in through `replace`. When the channel reports
 * closed, `end` drops the session and then the task, and runs `ended` once.
 */
#include "conversation/session_task.hpp"

#include <fmt/core.h>
#include <spdlog/logger.h>

#include <utility>

#include "support/logging.hpp"
#include "support/on_demand_worker.hpp"
#include "support/overloaded.hpp"

namespace vesk::conversation {

namespace {

// Keeps only the core error's message text.
ConversationError failed(const core::CoreError& error) { return ConversationError::failed(error.message()); }

class Server {
 public:
  explicit Server(SessionTask& task) : task_(task) {}

  void operator()(Command::Prompt& c) {
    std::optional<std::uint64_t> ticket;
    // The ticket is passed on only while the cancel state the prompt was reserved on is still this
    // session's. After a session swap, the old ticket does not belong to the new session's cancel.
    if (c.reserved_on == task_.current->turn_cancel()) ticket = c.ticket;
    auto outcome =
        task_.current->run_turn(protocol::Message::of_text(protocol::Role::user, std::move(c.text)), ticket);
    // A failed turn is reported twice: listeners get a Failed update, and the sender gets the
    // error reply.
    if (!outcome) {
      const std::string text = outcome.error().message();
      (void)task_.updates.send(Update{Update::Failed{text}});
      (void)c.reply.send(std::unexpected(ConversationError::failed(text)));
      return;
    }
    (void)c.reply.send(std::monostate{});
  }

  void operator()(Command::NewSession& c) {
    auto built = build(task_.template_builder);
    if (!built) {
      (void)c.reply.send(std::unexpected(failed(built.error())));
      return;
    }
    replace(std::move(*built));
    (void)c.reply.send(std::monostate{});
  }

  void operator()(Command::NewSessionOn& c) {
    // Switching provider in place needs route recipes. Without them, the command fails and the
    // current session is left as it is.
    if (!task_.recipes) {
      (void)c.reply.send(std::unexpected(
          ConversationError::failed(fmt::format("this session cannot switch to provider `{}` in place", c.route))));
      return;
    }
    auto recipe = task_.recipes->recipe(c.route, c.model);
    if (!recipe) {
      (void)c.reply.send(std::unexpected(ConversationError::failed(std::move(recipe.error()))));
      return;
    }
    // The new session streams its turn updates into the task's existing channel. It starts with an
    // empty history because any resumed session is cleared.
    recipe->update_sender = task_.turn_updates;
    recipe->resumed.reset();
    auto built = build(*recipe);
    if (!built) {
      (void)c.reply.send(std::unexpected(failed(built.error())));
      return;
    }
    replace(std::move(*built));
    // The template is replaced only after the build has succeeded, so a failed switch leaves both
    // the session and the template untouched.
    task_.template_builder = std::move(*recipe);
    (void)task_.updates.send(Update{Update::ProviderChanged{c.route, *task_.current->model()->get()}});
    (void)c.reply.send(std::monostate{});
  }

  void operator()(Command::RewindPoints& c) {
    // Failing to learn which turns changed files is only logged; the points are still listed.
    auto changed = task_.current->turns_that_changed_files();
    if (!changed) {
      support::logging::logger("vesk_conversation")
          ->warn("could not tell which turns changed files error={}", changed.error().message());
    }
    std::vector<RewindPoint> points;
    for (auto& p : task_.current->rewind_points()) {
      // Unknown changes are shown rather than hidden.
      const bool changed_files = changed ? changed->contains(p.user_turn) : p.has_snapshot;
      points.push_back(RewindPoint{p.prompt, p.user_turn, p.has_snapshot, changed_files});
    }
    (void)c.reply.send(std::move(points));
  }

  void operator()(Command::ChangedSince& c) {
    auto changed = task_.current->changed_since_turn(c.turn);
    if (!changed) {
      (void)c.reply.send(std::unexpected(failed(changed.error())));
      return;
    }
    (void)c.reply.send(std::move(*changed));
  }

  void operator()(Command::Rewind& c) {
    auto rewound = task_.current->rewind_to_user_turn(c.turn, c.scope);
    // Reported before the result is checked, so a rewind that failed partway still tells the front
    // end what it left behind.
    report_unfinished_rewind(*task_.current, task_.updates);
    if (!rewound) {
      (void)c.reply.send(std::unexpected(failed(rewound.error())));
      return;
    }
    std::optional<Rewound> out;
    // An empty inner result, such as a turn that no longer exists, is sent as a successful empty
    // optional rather than an error.
    if (*rewound) {
      out = Rewound{std::move((*rewound)->prompt),
                    std::move((*rewound)->restored_files),
                    (*rewound)->removed_messages,
                    std::move((*rewound)->left_alone),
                    std::move((*rewound)->ignored_in_the_way),
                    std::move((*rewound)->not_put_back)};
    }
    (void)c.reply.send(std::move(out));
  }

  void operator()(Command::SettleRewind& c) {
    auto settled = task_.current->settle_rewind(c.put_back);
    // Also when all is well now, so the front end can stop asking.
    report_unfinished_rewind(*task_.current, task_.updates, /*always=*/true);
    if (!settled) {
      (void)c.reply.send(std::unexpected(failed(settled.error())));
      return;
    }
    (void)c.reply.send(std::monostate{});
  }

 private:
  // A fresh session from a copy of `builder`: a new id, an empty history.
  static std::expected<std::unique_ptr<core::Session>, core::CoreError> build(const core::SessionBuilder& builder) {
    // Works on a copy so the template stays reusable for the next fresh session.
    core::SessionBuilder copy = builder;
    copy.resumed.reset();
    return std::move(copy).build();
  }

  // The new session takes over. The old one (its rollout lock included) is
  // released before the new one is announced or reachable by the handle.
  void replace(std::unique_ptr<core::Session> next) {
    std::unique_ptr<core::Session> old = std::exchange(task_.current, std::move(next));
    // The old session is destroyed explicitly here, before the callback and before `start_over`
    // see the new one.
    old.reset();
    if (task_.session_replaced) task_.session_replaced(task_.current->id());
    Switches switches = start_over(*task_.current, task_.updates);
    task_.shared->adopt(std::move(switches));
  }

  SessionTask& task_;
};

}  // namespace

// Stays silent unless `always` is set, a rewind is still unsettled, or files were left alone.
void report_unfinished_rewind(core::Session& session, support::Sender<Update>& updates, bool always) {
  auto left_alone = session.take_files_left_alone();
  if (!always && !session.unsettled_rewind() && left_alone.empty()) return;
  (void)updates.send(Update{Update::UnfinishedRewind{session.unsettled_rewind(), std::move(left_alone)}});
}

namespace {

// One worker runs the passes, one at a time, so the state needs no lock.
class Serving {
 public:
  Serving(SessionTask task, std::function<void()> ended) : task_(std::move(task)), ended_(std::move(ended)) {}

  // Drains every queued command in arrival order, then returns to wait for the next wake. After
  // `end`, any later pass does nothing.
  void pass() {
    if (!task_) return;
    for (;;) {
      // Does not block: an empty queue returns an error instead of waiting.
      auto command = task_->commands.try_recv();
      if (command) {
        Server server(*task_);
        std::visit(server, command->value);
        continue;
      }
      // Only a closed channel ends serving. An empty queue just returns until the listener rings
      // again.
      if (command.error() == support::RecvError::closed) end();
      return;
    }
  }

  void listen(std::function<void()> ring) { task_->commands.on_ready(std::move(ring)); }

 private:
  // Every handle is gone. The session goes first, so its rollout is released
  // before the publisher sees the turn updates close.
  void end() {
    // Clearing the listener drops the callback that holds the worker.
    listen({});
    task_->current.reset();
    task_.reset();
    // Moved out first, so `ended_` is already empty while the callback runs and cannot run a
    // second time.
    auto ended = std::move(ended_);
    if (ended) ended();
  }

  // Optional so that `end` can drop the task while this object is still held by the worker's
  // closure.
  std::optional<SessionTask> task_;
  std::function<void()> ended_;
};

}  // namespace

void serve(SessionTask task, std::function<void()> ended) {
  // Shared so the worker's closure keeps this object alive for as long as the worker exists.
  auto serving = std::make_shared<Serving>(std::move(task), std::move(ended));
  auto worker = support::OnDemandWorker::make("session", [serving] { serving->pass(); });
  // The command line holds the worker, and through it the session, until
  // its last sender goes.
  serving->listen([worker] {
    // When no thread can be had, the command stays queued and the failure is logged.
    if (!worker->wake()) support::logging::logger("vesk_conversation")->error("no thread to serve a session command");
  });
  (void)worker->wake();
}

}  // namespace vesk::conversation
