// The session task: the sole owner of a conversation's core session. It
// serves the handle's commands one at a time, each to its end, on a thread
// that runs only while commands are queued (an idle session holds none): a prompt
// runs a whole turn, a new session is built and swapped in, a rewind or a
// rewind query reads or changes the history and the working tree. Cancels,
// permission answers and switch changes never pass through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "conversation/conversation.hpp"
#include "conversation/live_controls.hpp"
#include "core/session.hpp"
#include "support/channel.hpp"
#include "support/one_shot.hpp"

namespace vesk::conversation {

template <class T>
using Reply = support::OneShotSender<std::expected<T, ConversationError>>;

struct Command {
  struct Prompt {
    std::string text;
    // The cancel state the turn was reserved on, and its ticket: a cancel
    // between sending and starting still reaches the turn.
    std::shared_ptr<core::TurnCancel> reserved_on;
    std::uint64_t ticket = 0;
    Reply<std::monostate> reply;
  };
  struct NewSession {
    Reply<std::monostate> reply;
  };
  struct NewSessionOn {
    std::string route;
    std::optional<std::string> model;
    Reply<std::monostate> reply;
  };
  struct Rewind {
    std::uint64_t turn = 0;
    RewindScope scope = RewindScope::both;
    Reply<std::optional<Rewound>> reply;
  };
  struct RewindPoints {
    Reply<std::vector<RewindPoint>> reply;
  };
  struct ChangedSince {
    std::uint64_t turn = 0;
    Reply<std::vector<std::string>> reply;
  };
  struct SettleRewind {
    bool put_back = true;
    Reply<std::monostate> reply;
  };
  std::variant<Prompt, NewSession, NewSessionOn, Rewind, RewindPoints, ChangedSince, SettleRewind> value;
};

struct SessionTask {
  std::unique_ptr<core::Session> current;
  // What fresh sessions are built from: the opening builder without its
  // resumed session, until a route switch replaces it.
  core::SessionBuilder template_builder;
  support::Receiver<Command> commands;
  support::Sender<Update> updates;
  support::Sender<core::TurnUpdate> turn_updates;
  std::shared_ptr<RouteRecipes> recipes;
  std::shared_ptr<SharedState> shared;
  // Told the id of each session that replaces the current one.
  std::function<void(const protocol::SessionId&)> session_replaced;
};

// Serves the commands as they come until every handle has gone, then lets
// the session go and calls `ended` (on the task's thread).
void serve(SessionTask task, std::function<void()> ended);

// Sends an UnfinishedRewind update when `session` has a rewind in neither
// state or has just left files alone in putting one back (or `always`).
void report_unfinished_rewind(core::Session& session, support::Sender<Update>& updates, bool always = false);

}  // namespace vesk::conversation
