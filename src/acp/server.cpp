/*
 * Serves the editor protocol over one Connection. on_message refuses everything until `initialize`
 * fixes the version and whether notices are shown, and dispatch then routes each request by
 * method. Lookups, cancels and option changes are answered on the reader thread. Opening, listing
 * and sign-in run in `workers_`, each prompt runs its own waiter in `waiters_`, and each session's
 * update pump runs in `pumps_`. Sessions sit in one of two registries chosen by version. serve
 * runs the connection until it ends, then calls shut_down, which closes the task groups, cancels
 * turns and waits against a single deadline.
 */
#include "acp/server.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "acp/pump.hpp"
#include "acp/requests.hpp"
#include "acp/rpc_connection.hpp"
#include "acp/sessions.hpp"
#include "acp/shapes.hpp"
#include "acp/task_group.hpp"
#include "slash-commands/invocation.hpp"
#include "support/logging.hpp"
#include "support/utf8.hpp"

namespace vesk::acp {

namespace {

auto server_log() { return support::logging::logger("vesk_acp"); }

std::string unknown_session(std::string_view id) { return fmt::format("unknown session `{}`", id); }

// A prompt that starts with one of the session's announced commands sends
// what that command sends in the interface; any other text goes as it is.
std::expected<std::string, std::string> with_command_run(const Entry& entry, std::string text) {
  const auto words = slash_commands::command_words(support::utf8::trim_white_space(text));
  if (!words) return text;
  const auto named = std::ranges::find(entry.commands, words->name, &conversation::PluginCommand::name);
  if (named == entry.commands.end()) return text;
  // The command's file and the words after its name make the prompt; a failure here reaches the
  // prompt waiter, which answers with an internal error.
  return slash_commands::command_prompt(named->file, words->args);
}

// What a successful open answers with: the session id and its rendered config options.
struct Started {
  std::string session_id;
  Json config_options;
};

// The Handler for the connection; on_message runs on the reader thread, which alone reads and
// writes `version_` and `notices_`.
class Server final : public Handler {
 public:
  Server(std::shared_ptr<SessionFactory> factory, Connection& connection)
      : factory_(std::move(factory)), connection_(connection) {}

  void on_message(Incoming message) override {
    if (!version_) {
      if (message.method == "initialize" && message.id) {
        // An unreadable version is answered with invalid params and leaves `version_` empty, so a
        // later `initialize` can still succeed.
        auto version = requested_version(message.params);
        if (!version) {
          connection_.respond_error(*message.id, invalid_params(std::move(version.error())));
          return;
        }
        version_ = *version;
        // Version 2 always presents notices; version 1 presents them only when the initialize
        // params say the editor does.
        notices_ = version_ == Version::v2 || presents_notices(message.params);
        connection_.respond(*message.id, initialize_answer(*version_, *factory_));
        return;
      }
      // Before initialization, notifications are dropped without a reply, since they carry no id
      // to answer.
      if (message.id) {
        connection_.respond_error(*message.id, {kInvalidRequest, "Invalid Request",
                                                "the connection is not initialized; send `initialize` first"});
      }
      return;
    }
    dispatch(std::move(message));
  }

  // The end of the connection: stop every turn, let the sessions record
  // their ends, and wait (within the grace) for everything to let go.
  bool shut_down(std::chrono::milliseconds grace) {
    // One deadline is shared by every wait below, so the grace bounds the whole shutdown rather
    // than each step.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // Closing the groups first makes every later spawn fail, so requests that arrive now are
    // answered "shutting down" instead of starting work.
    workers_.close();
    waiters_.close();
    cancel_all();
    // Each wait sits on the left of `&&`, so it still runs after an earlier timeout; `settled`
    // ends false if any wait timed out.
    bool settled = workers_.wait_until(deadline);
    cancel_all();  // sessions opened while the connection ended
    // The prompts' ends still come through their sessions' pumps.
    settled = waiters_.wait_until(deadline) && settled;
    // Wakes every pump, idle ones too, for a last pass that lets its session go.
    pump_stop_.cancel();
    pumps_.close();
    settled = pumps_.wait_until(deadline) && settled;
    // Lifetimes are copied out before the registries are cleared, so the sessions can still be
    // waited on after the registries drop their entries.
    std::vector<std::shared_ptr<const conversation::Lifetime>> lifetimes;
    for (auto& sessions : registries_) {
      for (const auto& entry : sessions.all()) {
        if (entry->lifetime) lifetimes.push_back(entry->lifetime);
      }
      sessions.clear();
    }
    for (const auto& lifetime : lifetimes) {
      // Once the deadline has passed, the remaining time is clamped to zero, so later lifetimes
      // are only polled.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      settled = lifetime->wait_for(std::max(left, std::chrono::milliseconds(0))) && settled;
    }
    return settled;
  }

 private:
  // Only valid once `initialize` has set `version_`; dispatch is reached only after that.
  Version version() const { return *version_; }
  bool v1() const { return version() == Version::v1; }
  // Index 0 holds version 1 sessions and index 1 holds version 2 sessions.
  Sessions& registry() { return registries_[v1() ? 0 : 1]; }
  // The open session, or none after answering the request that named it.
  std::shared_ptr<Entry> session_or_answer(const Json& id, std::string_view session_id) {
    auto entry = registry().get(session_id);
    if (!entry) connection_.respond_error(id, internal_error(unknown_session(session_id)));
    return entry;
  }

  // The request's parameters as read, or none after answering that they are invalid.
  template <class T>
  std::optional<T> params_or_answer(const Json& id, std::expected<T, std::string> read) {
    if (!read) {
      connection_.respond_error(id, invalid_params(std::move(read.error())));
      return std::nullopt;
    }
    return std::move(*read);
  }

  void cancel_all() {
    for (auto& sessions : registries_) {
      // Cancels the turn of every session in both registries.
      for (const auto& entry : sessions.all()) entry->conversation->cancel();
    }
  }

  void dispatch(Incoming message) {
    const std::string& method = message.method;
    // Of the notifications, only session/cancel is acted on.
    if (!message.id) {
      if (method == "session/cancel") cancel(message.params);
      return;  // unknown notifications are ignored
    }
    const Json id = *message.id;
    if (method == "initialize") {
      // A repeated initialize never switches versions.
      connection_.respond(id, initialize_answer(version(), *factory_));
    } else if (method == (v1() ? "authenticate" : "auth/login")) {
      authenticate(id, message.params);
    } else if (method == "session/new") {
      open(id, message.params, Opening::fresh);
    } else if (method == "session/load" && v1()) {
      open(id, message.params, Opening::load);
    } else if (method == "session/resume") {
      open(id, message.params, Opening::resume);
    } else if (method == "session/list") {
      list(id, message.params);
    } else if (method == "session/prompt") {
      prompt(id, message.params);
    } else if (method == "session/set_config_option") {
      set_config_option(id, message.params);
    } else {
      connection_.respond_error(id, method_not_found(method));
    }
  }

  // Runs `work` on a worker thread; a connection that is ending refuses it.
  void on_worker(const Json& id, std::function<void()> work) {
    // spawn fails once `workers_` is closed in shut_down.
    if (!workers_.spawn(std::move(work))) {
      connection_.respond_error(id, internal_error("the connection is shutting down"));
    }
  }

  void authenticate(const Json& id, const support::json::Node& params) {
    auto read = params_or_answer(id, read_authenticate(params));
    if (!read) return;
    // The factory call may block, so it runs on a worker; a successful sign-in is answered with an
    // empty object.
    on_worker(id, [this, id, read = std::move(*read)] {
      auto done = factory_->authenticate(read.method_id, read.meta);
      if (!done) {
        connection_.respond_error(id, internal_error(done.error().message()));
        return;
      }
      connection_.respond(id, Json::object());
    });
  }

  enum class Opening : std::uint8_t { fresh, load, resume };

  void open(const Json& id, const support::json::Node& params, Opening opening) {
    // Any opening other than fresh needs the session id in the request.
    auto read = params_or_answer(id, read_open(version(), params, opening != Opening::fresh));
    if (!read) return;
    // The version, notices flag and registry are read here on the reader thread, because the
    // worker must not touch `version_` or `notices_`. The registry reference stays valid for the
    // Server's life.
    const Version version = this->version();
    const bool notices = notices_;
    Sessions& sessions = registry();
    on_worker(id, [this, id, version, notices, &sessions, opening, read = std::move(*read)]() mutable {
      auto opened = opening == Opening::fresh
                        ? factory_->open(read.cwd, std::move(read.mcp_servers))
                        : factory_->resume(read.session_id, read.cwd, std::move(read.mcp_servers));
      if (!opened) {
        connection_.respond_error(id, internal_error(opened.error().message()));
        return;
      }
      // A load always replays the stored history; a resume replays it only when the request gave
      // `replay_from`.
      const bool replaying = opening == Opening::load || (opening == Opening::resume && read.replay_from);
      std::vector<protocol::Message> history;
      // The history is copied before start moves the opened session away.
      if (replaying) history = opened->opened.history;
      auto started = start(version, notices, sessions, std::move(*opened), read.cwd);
      if (!started) {
        connection_.respond_error(id, internal_error(started.error()));
        return;
      }
      // When the replay fails, the request gets no answer.
      if (replaying && !replay(connection_, version, started->session_id, history)) return;
      Json answer = Json::object();
      // Only a fresh session's answer names its id; a load or resume was given the id in its
      // request.
      if (opening == Opening::fresh) answer["sessionId"] = started->session_id;
      answer["configOptions"] = std::move(started->config_options);
      connection_.respond(id, answer);
    });
  }

  // Puts an opened session into service: registry entry, update pump, and
  // the announcement of its commands.
  std::expected<Started, std::string> start(Version version, bool notices, Sessions& sessions, OpenedSession opening,
                                            std::string cwd) {
    Opened& opened = opening.opened;
    // The id and commands are copied before enrol and the pump inputs take parts of `opened`.
    const std::string session_id = opened.session_id;
    const auto commands = opened.commands;
    // The pump sends each turn's stop reason on `turn_ends`, and the prompt waiter receives it
    // from the entry's `stop_reasons`.
    auto [turn_ends, stop_reasons] = support::channel<protocol::StopReason>();
    auto entry = enrol(sessions, opened, std::move(cwd), std::move(stop_reasons));
    Json options = rendered(version, choices(*entry));
    PumpInputs inputs{.version = version,
                      .session_id = session_id,
                      .entry = entry,
                      .updates = std::move(opened.updates),
                      .turn_ends = std::move(turn_ends),
                      .connection = &connection_,
                      .notices = notices,
                      .told_first = std::move(opening.notices),
                      .stop = pump_stop_.token()};
    // The pump spawns its passes on `pumps_`; once that group is closed, starting fails and the
    // open is answered with an error.
    if (!start_pump(std::move(inputs), [this](std::function<void()> pass) { return pumps_.spawn(std::move(pass)); })) {
      return std::unexpected("the connection is shutting down");
    }
    // Commands are announced only when there are some, as one update after the pump has started; a
    // failed notify fails the open.
    if (!commands.empty()) {
      Json listed = Json::array();
      for (const auto& command : commands) listed.push_back({{"name", command.name}, {"description", command.description}});
      Json update = {{"sessionUpdate", "available_commands_update"}, {"availableCommands", std::move(listed)}};
      if (!connection_.notify("session/update", session_update(session_id, std::move(update)))) {
        return std::unexpected("the connection is closed");
      }
    }
    return Started{session_id, std::move(options)};
  }

  void list(const Json& id, const support::json::Node& params) {
    auto read = params_or_answer(id, read_list(params));
    if (!read) return;
    on_worker(id, [this, id, cwd = std::move(read->cwd)] {
      // An absent cwd is passed to the factory as none.
      auto listed = factory_->list(cwd);
      if (!listed) {
        connection_.respond_error(id, internal_error(listed.error().message()));
        return;
      }
      Json sessions = Json::array();
      for (const auto& listing : *listed) sessions.push_back(listed_session(listing));
      connection_.respond(id, {{"sessions", std::move(sessions)}});
    });
  }

  void prompt(const Json& id, const support::json::Node& params) {
    auto read = params_or_answer(id, read_prompt(params));
    if (!read) return;
    // The session is looked up on the reader thread, so an unknown id is answered at once, before
    // any waiter starts.
    auto entry = session_or_answer(id, read->session_id);
    if (!entry) return;
    const bool v1 = this->v1();
    // The waiter holds a shared_ptr to the entry, which keeps the session alive after shut_down
    // clears the registries.
    auto wait = [this, id, v1, entry, text = std::move(read->text)]() mutable {
      auto prompt = with_command_run(*entry, std::move(text));
      if (!prompt) {
        connection_.respond_error(id, internal_error(std::move(prompt.error())));
        return;
      }
      // Blocks this waiter until the conversation finishes or fails the turn.
      auto done = entry->conversation->prompt(std::move(*prompt)).wait();
      if (!done) {
        connection_.respond_error(id, internal_error(done.error().message()));
        return;
      }
      std::optional<protocol::StopReason> reason;
      {
        // All prompts of a session share one receiver, so the mutex keeps two waiters from
        // receiving at the same time.
        std::lock_guard guard(entry->stop_reasons_mutex);
        reason = entry->stop_reasons.recv();
      }
      // Version 2 answers a finished prompt with an empty object; only version 1 reports the stop
      // reason.
      if (!v1) {
        connection_.respond(id, Json::object());
        return;
      }
      // A pump that ended before the turn's end reached it counts as an ordinary end.
      connection_.respond(id, {{"stopReason", reason ? stop_reason_word(*reason) : "end_turn"}});
    };
    if (!waiters_.spawn(std::move(wait))) {
      connection_.respond_error(id, internal_error("the connection is shutting down"));
    }
  }

  void cancel(const support::json::Node& params) {
    // Unreadable params or an unknown session are ignored, since a notification has no id to
    // answer.
    auto read = read_session(params);
    if (!read) return;
    if (auto entry = registry().get(read->session_id)) entry->conversation->cancel();
  }

  void set_config_option(const Json& id, const support::json::Node& params) {
    auto read = params_or_answer(id, read_config(params));
    if (!read) return;
    auto entry = session_or_answer(id, read->session_id);
    if (!entry) return;
    // The option is applied on the reader thread; a refused value is invalid params, and success
    // renders every option after the change.
    auto applied = apply(*entry, read->config_id, read->value);
    if (!applied) {
      connection_.respond_error(id, invalid_params(std::move(applied.error())));
      return;
    }
    connection_.respond(id, {{"configOptions", rendered(version(), *applied)}});
  }

  std::shared_ptr<SessionFactory> factory_;
  Connection& connection_;
  std::optional<Version> version_;  // the reader thread's alone, like notices_
  bool notices_ = false;            // whether the editor presents the protocol's notices
  // Indexed by registry(): version 1 sessions at 0, version 2 at 1.
  std::array<Sessions, 2> registries_;
  // Every pump gets this source's token; cancelling it in shut_down wakes each pump for a last
  // pass.
  support::CancelSource pump_stop_;
  TaskGroup workers_;
  TaskGroup waiters_;
  TaskGroup pumps_;
};

}  // namespace

// run blocks until the input ends, fails or `wake_fd` fires; shut_down runs even when run failed,
// and the read error is returned only afterwards.
std::expected<Served, std::string> serve(std::shared_ptr<SessionFactory> factory, const ServeOptions& options) {
  // Heap-held, so that a thread left running past the grace never touches a
  // destroyed server while the process leaves.
  auto connection = std::make_shared<Connection>(options.in_fd, options.out_fd, options.wake_fd);
  auto server = std::make_shared<Server>(std::move(factory), *connection);
  auto ended = connection->run(*server);
  Served served;
  served.settled = server->shut_down(options.shutdown_grace);
  if (!served.settled) {
    server_log()->warn("the editor sessions did not end within the grace; leaving without them");
    // Left alive on purpose: their threads may still use them.
    new std::shared_ptr<Server>(server);
    new std::shared_ptr<Connection>(connection);
  }
  if (!ended) return std::unexpected(std::move(ended.error()));
  return served;
}

}  // namespace vesk::acp
