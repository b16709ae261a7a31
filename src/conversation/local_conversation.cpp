/*
 * Implements the in-process conversation and opens one. Operations that need the session become
 * Commands sent over a CommandLine with a one-shot reply, which exchange turns into an Answer; the
 * rest act directly on SharedState, the approvals table or the sandbox switch. local_in builds the
 * session, registers it in a process-wide table keyed by session id, and starts the publisher and
 * the session task, each with a completion callback that counts down a Lifetime. Opening an id
 * that is already held first retires its holder and blocks until that holder's session task has
 * let the session go.
 */
#include "conversation/local_conversation.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <utility>

#include "conversation/publisher.hpp"
#include "support/logging.hpp"

namespace vesk::conversation {

// Retiring waits on this flag rather than on running_ reaching zero, so an opener does not also
// wait for the publisher to drain.
void Lifetime::session_released() {
  {
    std::lock_guard lock(mutex_);
    session_released_ = true;
  }
  changed_.notify_all();
}

// Called once by each of the two workers as it ends; running_ starts at 2, so wait returns only
// after both calls.
void Lifetime::thread_ended() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

void Lifetime::wait_session_released() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return session_released_; });
}

void Lifetime::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_ == 0; });
}

// True when both workers ended within the timeout, false when it ran out first.
bool Lifetime::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

bool Lifetime::ended() const {
  std::lock_guard lock(mutex_);
  return running_ == 0;
}

// Appends even a repeated id; the last entry is the session currently held.
void Lifetime::session_taken(const protocol::SessionId& id) {
  std::lock_guard lock(mutex_);
  sessions_.push_back(id);
}

std::vector<protocol::SessionId> Lifetime::sessions_held() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

// The lock is held across the send, so close cannot drop the sender mid-send; false once closed
// (sender_ empty) or when the channel refuses.
bool CommandLine::send(Command command) {
  std::lock_guard lock(mutex_);
  return sender_ && sender_->send(std::move(command)).has_value();
}

// closing is declared before the lock, so the swapped-out sender is destroyed after the lock is
// released; every later send then returns false.
void CommandLine::close() {
  std::optional<support::Sender<Command>> closing;
  std::lock_guard lock(mutex_);
  closing.swap(sender_);
}

// --- the handle ---

LocalConversation::~LocalConversation() = default;

// If the line refuses the command, the unsent reply is dropped with it and the answer is
// session_ended at once. Otherwise the Answer waits on the receiving end, and a session task that
// drops the reply without sending also reads as session_ended through Answer::settle.
template <class T, class Make>
Answer<T> LocalConversation::exchange(Make make) {
  auto [reply, answer] = support::oneshot<std::expected<T, ConversationError>>();
  if (!commands_->send(Command{make(std::move(reply))})) {
    return Answer<T>::ready(std::unexpected(ConversationError::session_ended()));
  }
  return Answer<T>(std::move(answer));
}

void LocalConversation::set_task_previews(std::shared_ptr<TaskPreviews> previews) {
  shared_->previews.set(std::move(previews));
}

// The hook is copied out under its lock and called outside it, so a slow preview does not hold up
// set_task_previews.
std::optional<TaskPreview> LocalConversation::task_preview(const std::string& task_id) {
  auto hook = shared_->previews.get();
  if (!hook) return std::nullopt;
  return hook->preview(task_id);
}

void LocalConversation::set_subagent_transcripts(std::shared_ptr<SubagentTranscripts> transcripts) {
  shared_->transcripts.set(std::move(transcripts));
}

// Without a hook this fails at once; otherwise the hook's own Answer is passed through unchanged.
Answer<std::vector<protocol::SessionEvent>> LocalConversation::subagent_transcript(const std::string& agent_id) {
  auto hook = shared_->transcripts.get();
  if (!hook) {
    return Answer<std::vector<protocol::SessionEvent>>::ready(
        std::unexpected(ConversationError::failed("child transcripts are unavailable")));
  }
  return hook->load(agent_id);
}

Answer<std::monostate> LocalConversation::prompt(std::string text) {
  // Reserved now, so a cancel that comes before the turn starts still stops it.
  auto turns = shared_->turns.get();
  // The TurnCancel the ticket came from travels with the command, so the ticket stays paired with
  // that cancel state even if adopt swaps shared_->turns before the prompt runs.
  const std::uint64_t ticket = turns->reserve();
  // make runs inside exchange before prompt returns, so the by-reference captures are still alive
  // when text and turns are moved out.
  return exchange<std::monostate>([&](Reply<std::monostate> reply) {
    return Command::Prompt{std::move(text), std::move(turns), ticket, std::move(reply)};
  });
}

// A missing canceller is skipped; the approvals table is cleared either way.
void LocalConversation::cancel() {
  if (auto canceller = shared_->canceller.get()) canceller();
  shared_->approvals->withdraw_all();
}

void LocalConversation::respond_to_permission(const PermissionId& id, PermissionAnswer answer,
                                              std::optional<std::string> note) {
  shared_->approvals->answer(id, answer, std::move(note));
}

// Each setter fetches the switch pointer fresh, so after adopt the setting reaches the new
// session's switch.
void LocalConversation::set_approval_policy(ApprovalPolicy policy) { shared_->approval.get()->set(policy); }

// Only the mode setter also sends an update, the same SessionModeChanged that start_over sends, so
// the reducer handles both alike.
void LocalConversation::set_session_mode(SessionMode mode) {
  shared_->mode.get()->set(mode);
  (void)updates_.send(Update{Update::SessionModeChanged{mode}});
}

void LocalConversation::set_reasoning_effort(std::optional<protocol::ReasoningEffort> effort) {
  shared_->effort.get()->set(effort);
}

void LocalConversation::set_service_tier(std::optional<ServiceTier> tier) { shared_->tier.get()->set(tier); }

// Without a sandbox switch (as opened by local_with) this fails at once; a switch error is
// returned as its message text.
std::expected<void, std::string> LocalConversation::set_sandbox_mode(SandboxMode mode) {
  if (!sandbox_) return std::unexpected(std::string("this agent cannot change its sandbox"));
  auto set = sandbox_->set(mode);
  if (!set) return std::unexpected(set.error().message());
  return {};
}

void LocalConversation::set_model(std::string model) { shared_->model.get()->set(std::move(model)); }

Answer<std::monostate> LocalConversation::new_session() {
  return exchange<std::monostate>([](Reply<std::monostate> reply) { return Command::NewSession{std::move(reply)}; });
}

Answer<std::monostate> LocalConversation::new_session_on(std::string route, std::optional<std::string> model) {
  // exchange calls the lambda before returning, so route and model are moved out of live
  // parameters.
  return exchange<std::monostate>([&](Reply<std::monostate> reply) {
    return Command::NewSessionOn{std::move(route), std::move(model), std::move(reply)};
  });
}

Answer<std::vector<RewindPoint>> LocalConversation::rewind_points() {
  return exchange<std::vector<RewindPoint>>(
      [](Reply<std::vector<RewindPoint>> reply) { return Command::RewindPoints{std::move(reply)}; });
}

Answer<std::vector<std::string>> LocalConversation::changed_since(std::uint64_t turn) {
  return exchange<std::vector<std::string>>(
      [&](Reply<std::vector<std::string>> reply) { return Command::ChangedSince{turn, std::move(reply)}; });
}

Answer<std::optional<Rewound>> LocalConversation::rewind(std::uint64_t turn, RewindScope scope) {
  return exchange<std::optional<Rewound>>(
      [&](Reply<std::optional<Rewound>> reply) { return Command::Rewind{turn, scope, std::move(reply)}; });
}

Answer<std::monostate> LocalConversation::settle_rewind(bool put_back) {
  return exchange<std::monostate>(
      [&](Reply<std::monostate> reply) { return Command::SettleRewind{put_back, std::move(reply)}; });
}

// --- opening ---

namespace {

// The conversations of this process by the id of the session each one has
// open, so that opening a stored session twice retires the first holder
// instead of writing one rollout from two sessions.
class OpenSessions {
 public:
  // The weak pointers keep the table from holding a dropped conversation's command line and state
  // alive; lifetime is shared so retire can still wait on it after the entry is gone.
  struct Holder {
    std::weak_ptr<CommandLine> commands;
    std::weak_ptr<SharedState> shared;
    std::shared_ptr<Lifetime> lifetime;
  };

  static OpenSessions& instance() {
    static OpenSessions* sessions = new OpenSessions;  // outlives threads still running at exit
    return *sessions;
  }

  // A second add under the same id replaces the earlier holder.
  void add(const std::string& id, Holder holder) {
    std::lock_guard lock(mutex_);
    held_[id] = std::move(holder);
  }
  // The conversation of `lifetime` now holds the session `id` instead.
  void moved(const Lifetime* lifetime, const std::string& id) {
    std::lock_guard lock(mutex_);
    auto held = take(lifetime);
    if (held) held_[id] = std::move(*held);
  }
  void remove(const Lifetime* lifetime) {
    std::lock_guard lock(mutex_);
    (void)take(lifetime);
  }

  // Cancels the conversation holding `id`, cuts its handle off and waits
  // until its session task has let the session go.
  void retire(const std::string& id) {
    // The holder is copied out and the lock released before waiting: the serve callback's remove
    // takes the same mutex before it calls session_released, so waiting under the lock would never
    // end.
    std::optional<Holder> holder;
    {
      std::lock_guard lock(mutex_);
      auto it = held_.find(id);
      if (it == held_.end()) return;
      holder = it->second;
    }
    // With the shared state already gone there is nothing to cancel; closing the line next makes
    // the old handle's later operations answer session_ended.
    if (auto shared = holder->shared.lock()) {
      if (auto canceller = shared->canceller.get()) canceller();
      shared->approvals->withdraw_all();
    }
    if (auto commands = holder->commands.lock()) commands->close();
    holder->lifetime->wait_session_released();
  }

 private:
  // Returns right after erase, so the invalidated iterator is never advanced.
  std::optional<Holder> take(const Lifetime* lifetime) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->second.lifetime.get() != lifetime) continue;
      Holder held = std::move(it->second);
      held_.erase(it);
      return held;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  std::map<std::string, Holder> held_;
};

// Only when VESK_STARTUP_TRACE is set; the line goes straight to the stderr descriptor and a
// failed write is ignored.
void trace_build(std::chrono::steady_clock::duration took) {
  if (std::getenv("VESK_STARTUP_TRACE") == nullptr) return;
  const std::string text = support::startup_trace::line(
      std::chrono::duration_cast<std::chrono::nanoseconds>(took), "local: session.build()");
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// An absent value maps to the byte Opened reserves for none, 2 for tier and 6 for effort; a
// present one is its enum value cast to a byte.
std::uint8_t byte_of(std::optional<ServiceTier> tier) { return tier ? static_cast<std::uint8_t>(*tier) : 2; }
std::uint8_t byte_of(std::optional<protocol::ReasoningEffort> effort) {
  return effort ? static_cast<std::uint8_t>(*effort) : 6;
}

}  // namespace

std::expected<Opened, core::CoreError> local_in(OpenInputs in) {
  // turn_tx reaches the session through the builder, and the session task gets it too; turn_rx
  // goes to the publisher.
  auto [turn_tx, turn_rx] = support::channel<core::TurnUpdate>();
  core::SessionBuilder builder = std::move(in.builder);
  builder.update_sender = turn_tx;
  // The template for sessions started later is made without the resumed
  // history, which is never copied (a reply can be 50 MB).
  auto resumed = std::exchange(builder.resumed, std::nullopt);
  // The copy keeps update_sender, so sessions built later from the template report on the same
  // turn channel.
  core::SessionBuilder template_builder = builder;
  builder.resumed = std::move(resumed);

  // Retired before building, so the earlier holder's session task has released the session,
  // rollout lock included, before a second session opens it.
  if (builder.resumed) OpenSessions::instance().retire(builder.resumed->id.to_string());

  const auto started = std::chrono::steady_clock::now();
  // A failed build returns before any channel, table entry or worker exists; a holder retired
  // above stays retired.
  auto built = std::move(builder).build();
  if (!built) return std::unexpected(std::move(built.error()));
  trace_build(std::chrono::steady_clock::now() - started);
  std::unique_ptr<core::Session> session = std::move(*built);

  auto [update_tx, update_rx] = support::channel<Update>();
  auto [command_tx, command_rx] = support::channel<Command>();
  // The handle and the session task start out sharing the built session's controls.
  auto shared = std::make_shared<SharedState>(in.approvals.approvals, switches_of(*session));
  auto commands = std::make_shared<CommandLine>(std::move(command_tx));
  auto lifetime = std::make_shared<Lifetime>();
  lifetime->session_taken(session->id());
  const std::string session_id = session->id().to_string();
  // models, history and commands stay empty here; sandbox_mode 3 means no switch and is
  // overwritten just below when one was given.
  Opened opened{.session_id = session_id,
                .model = *session->model()->get(),
                .models = {},
                .sandbox_modes = {},
                .conversation = std::make_shared<LocalConversation>(commands, shared, update_tx, in.sandbox),
                .updates = std::move(update_rx),
                .history = {},
                .commands = {},
                .session_mode = static_cast<std::uint8_t>(session->session_mode()->get()),
                .service_tier = byte_of(session->service_tier()->get()),
                .sandbox_mode = 3,
                .approval_policy = static_cast<std::uint8_t>(session->approval_policy()->get()),
                .reasoning_effort = byte_of(session->reasoning_effort()->get()),
                .lifetime = lifetime};
  if (in.sandbox) {
    opened.sandbox_mode = static_cast<std::uint8_t>(in.sandbox->current()->mode());
    opened.sandbox_modes = in.sandbox->offered();
  }
  // Registered before the workers start, so any later open of this id finds and retires this
  // conversation.
  OpenSessions::instance().add(session_id, {commands, shared, lifetime});
  // Before anything else the front end reads: the files may be in neither state.
  report_unfinished_rewind(*session, update_tx);

  // The publisher's completion callback counts as one of Lifetime's two workers.
  start_publishing(PublisherInputs{std::move(turn_rx), std::move(in.approvals.pending), std::move(in.subagents),
                                   std::move(in.tasks), update_tx, in.approvals.approvals},
                   [lifetime] { lifetime->thread_ended(); });

  SessionTask task{std::move(session), std::move(template_builder), std::move(command_rx), update_tx,
                   std::move(turn_tx), std::move(in.recipes), shared,
                   [of = lifetime.get()](const protocol::SessionId& next) {
                     // Each session the task takes up is recorded in sessions_held, and the table
                     // entry is re-keyed to its id so that opening it elsewhere retires this
                     // conversation.
                     of->session_taken(next);
                     OpenSessions::instance().moved(of, next.to_string());
                   }};
  // When the session task ends, its table entry goes first, then retire's waiters are released,
  // then it counts as an ended worker.
  serve(std::move(task), [lifetime] {
    OpenSessions::instance().remove(lifetime.get());
    lifetime->session_released();
    lifetime->thread_ended();
  });

  return opened;
}

std::expected<Opened, core::CoreError> local_with(core::SessionBuilder builder, ApprovalsPair approvals,
                                                  std::optional<support::Receiver<std::vector<SubagentView>>> subagents,
                                                  std::optional<support::Receiver<std::vector<TaskView>>> tasks,
                                                  std::shared_ptr<RouteRecipes> recipes) {
  // No sandbox switch: Opened reports sandbox_mode 3 and set_sandbox_mode fails.
  return local_in(OpenInputs{std::move(builder), std::move(approvals), std::move(subagents), std::move(tasks),
                             std::move(recipes), nullptr});
}

std::expected<Opened, core::CoreError> local_sandboxed(core::SessionBuilder builder, ApprovalsPair approvals,
                                                       std::shared_ptr<sandbox::SandboxSwitch> sandbox) {
  // No subagent or task views and no recipes, so the conversation cannot switch route.
  return local_in(OpenInputs{std::move(builder), std::move(approvals), std::nullopt, std::nullopt, nullptr,
                             std::move(sandbox)});
}

}  // namespace vesk::conversation
