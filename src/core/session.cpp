#include "core/session.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "core/log_targets.hpp"
#include "core/rollout.hpp"
#include "core/session_places.hpp"
#include "core/store.hpp"
#include "support/logging.hpp"
#include "support/thread_start.hpp"
#include "workspace/early_environment.hpp"

namespace vesk::core {

SessionBuilder SessionBuilder::resume(protocol::SessionId id, std::vector<protocol::Message> history,
                                      std::optional<std::uint64_t> next_user_turn) && {
  resumed = Resumed{id, std::move(history), {}, next_user_turn};
  return std::move(*this);
}

SessionBuilder SessionBuilder::snapshots(std::map<std::uint64_t, checkpoint::Snapshot> map) && {
  if (resumed) resumed->snapshots = std::move(map);
  return std::move(*this);
}

SessionBuilder SessionBuilder::updates(support::Sender<TurnUpdate> sender) && {
  update_sender.reset();
  update_sender.emplace(std::move(sender));
  return std::move(*this);
}

namespace {

// How long an environment text begun at set-up may stand in for the first
// turn's: long enough for a command-line turn on a loaded machine, short
// against a person typing a first prompt.
constexpr auto kEarlyEnvironmentFreshFor = std::chrono::seconds(2);

class RolloutSink final : public TranscriptSink {
 public:
  explicit RolloutSink(RolloutRecorder recorder) : recorder_(std::move(recorder)) {}
  std::expected<void, RolloutError> append(protocol::SessionEvent event) override {
    return recorder_.append(std::move(event));
  }
  std::expected<void, RolloutError> sync() override { return recorder_.sync(); }

 private:
  RolloutRecorder recorder_;
};

// The transcript of a stored session on a home that cannot be written:
// every record is refused with the reason the transcript could not be
// opened, so a turn fails naming the write while the history stays readable.
class UnwritableSink final : public TranscriptSink {
 public:
  explicit UnwritableSink(RolloutError why) : why_(std::move(why)) {
    if (auto* io = std::get_if<RolloutError::Io>(&why_.value)) {
      io->source = "cannot be written, so this session can be read but not continued (" + io->source + ")";
    }
  }
  std::expected<void, RolloutError> append(protocol::SessionEvent) override { return std::unexpected(why_); }

 private:
  RolloutError why_;
};

// A home the process may not write: the file system is mounted read-only,
// or the modes forbid it.
bool refused_write(const RolloutError& error) {
  const std::error_code code = error.code();
  return code == std::errc::read_only_file_system || code == std::errc::permission_denied ||
         code == std::errc::operation_not_permitted;
}

// The transcript of the session at `log`, opened for appending: `file` when
// given, else the rollout.jsonl of a new session directory.
std::expected<std::shared_ptr<TranscriptSink>, RolloutError> open_transcript(
    const paths::AbsPath& home, const paths::AbsPath& cwd, const protocol::SessionId& id,
    const std::optional<std::filesystem::path>& file, const std::shared_ptr<const support::Clock>& clock,
    std::filesystem::path& log) {
  if (file) {
    log = *file;
  } else {
    auto dir = create_session_dir(home, cwd, id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    log = std::filesystem::path(dir->str()) / kRolloutFileName;
  }
  auto recorder = RolloutRecorder::create(log, {.clock = clock});
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  return std::make_shared<RolloutSink>(std::move(*recorder));
}

// The project directory a session's records are filed under: the one that
// holds its own transcript (<project>/<id>/rollout.jsonl, or an older
// <project>/<id>.jsonl) when it has one, else the one of its directory.
paths::AbsPath project_dir_of(const paths::AbsPath& home, const paths::AbsPath& cwd,
                              const std::optional<std::filesystem::path>& file) {
  if (file) {
    const std::filesystem::path dir =
        file->filename() == kRolloutFileName ? file->parent_path().parent_path() : file->parent_path();
    if (auto abs = paths::AbsPath::try_from(dir.string())) return *abs;
  }
  return project_dir(home, cwd);
}

// Before any command runs, the places this session's commands may write
// must count for the programs vesk starts as the person: how the session
// runs is recorded in `records`, the project directory it is filed under
// (`made` just now or not), and a session continued where its records are
// not filed (its project was moved) makes where it works now count too. A
// session whose commands may write does not open unrecorded.
std::expected<void, CoreError> record_places(const SessionConfig& config, const paths::AbsPath& cwd,
                                             const paths::AbsPath& records, bool made) {
  auto recorded = record_session_mode(records.str(), config.commands_write, made);
  if (!config.commands_write) return {};
  if (!recorded) return std::unexpected(CoreError(RolloutError::io(records.str(), recorded.error())));
  const paths::AbsPath works_in = project_dir(config.home, cwd);
  if (works_in.str() == records.str()) return {};
  if (auto moved = record_session_moved_to(config.home, cwd); !moved) {
    return std::unexpected(CoreError(RolloutError::io(works_in.str(), moved.error())));
  }
  return {};
}

}  // namespace

Session::Session(SessionConfig config)
    : config_(std::move(config)), root_(config_.workspace), cwd_(config_.workspace) {}

std::expected<std::unique_ptr<Session>, CoreError> SessionBuilder::build() && {
  if (!config) return std::unexpected(CoreError::incomplete("a config"));
  if (!provider) return std::unexpected(CoreError::incomplete("a provider"));

  std::unique_ptr<Session> s(new Session(std::move(*config)));
  s->id_ = resumed ? resumed->id : protocol::SessionId::new_v7();
  if (cwd) s->cwd_ = *cwd;
  s->clock_ = clock ? std::move(clock) : std::make_shared<support::SystemClock>();
  if (!prompt_sources.environment) {
    // Started before the session directory and transcript are made, so the
    // git commands behind it are done or nearly so when the first prompt
    // needs them.
    auto early = std::make_shared<workspace::EarlyEnvironment>(s->root_, s->cwd_, s->clock_, kEarlyEnvironmentFreshFor);
    prompt_sources.environment = [early](const paths::AbsPath& root, const paths::AbsPath& cwd) {
      return early->take(root, cwd);
    };
  }
  // Reading a stored session needs no write: one that cannot be recorded
  // on is still opened, and its first record fails instead.
  bool unwritable = false;
  if (!transcript) {
    const paths::AbsPath project = project_dir_of(s->config_.home, s->cwd_, rollout_file);
    struct stat st {};
    const bool made = ::lstat(project.c_str(), &st) != 0 && errno == ENOENT;
    std::filesystem::path log;
    auto opened = open_transcript(s->config_.home, s->cwd_, s->id_, rollout_file, s->clock_, log);
    if (opened) {
      if (auto counted = record_places(s->config_, s->cwd_, project, made); !counted) {
        return std::unexpected(std::move(counted.error()));
      }
      s->rollout_path_ = std::move(log);
      transcript = std::move(*opened);
    } else if (resumed && refused_write(opened.error())) {
      unwritable = true;
      if (!log.empty()) s->rollout_path_ = std::move(log);
      transcript = std::make_shared<UnwritableSink>(std::move(opened.error()));
    } else {
      return std::unexpected(CoreError(std::move(opened.error())));
    }
  }
  if (!checkpoint_repo) {
    if (auto repo = project_dir_of(s->config_.home, s->cwd_, rollout_file).join(kCheckpointsDirName)) {
      checkpoint_repo = *repo;
    }
  }
  s->transcript_ = std::move(transcript);
  s->provider_ = std::move(provider);
  s->auth_ = std::move(auth);
  if (extensions) s->extensions_ = std::move(*extensions);
  if (update_sender) s->updates_ = std::make_shared<support::Sender<TurnUpdate>>(std::move(*update_sender));
  s->plan_mode_ = std::move(plan_mode);
  s->session_mode_ = std::make_shared<SessionModeSwitch>(s->plan_mode_);
  s->prompt_sources_ = std::move(prompt_sources);
  s->open_checkpoints_ =
      open_checkpoints ? std::move(open_checkpoints) : CheckpointOpener(checkpoint::Checkpoints::open);

  auto start = s->log(protocol::events::SessionStart{s->cwd_.str(), s->config_.provider_route, s->config_.model, parent});
  if (!start && !unwritable) return std::unexpected(start.error());

  if (s->config_.checkpoints_enabled && s->config_.checkpoint_settings.enabled && !parent) {
    if (checkpoint_repo) s->checkpoints_ = Session::Unopened{*checkpoint_repo};
    s->checkpoint_repo_ = checkpoint_repo;
  }
  s->approval_policy_ = std::make_shared<ApprovalSwitch>(s->config_.approval_policy);
  s->reasoning_effort_ = std::make_shared<EffortSwitch>(s->config_.reasoning_effort);
  s->service_tier_ = std::make_shared<ServiceTierSwitch>(s->config_.service_tier);
  s->model_ = std::make_shared<ModelSwitch>(s->config_.model);
  s->instance_id_ = protocol::ThreadId::new_v7();
  if (resumed) {
    s->history_ = std::move(resumed->history);
    s->snapshots_ = std::move(resumed->snapshots);
  }
  if (resumed && resumed->next_user_turn) {
    s->user_messages_ = *resumed->next_user_turn;
  } else {
    for (const auto& m : s->history_) {
      if (m.role == protocol::Role::user) ++s->user_messages_;
    }
  }
  if (!s->snapshots_.empty()) s->user_messages_ = std::max(s->user_messages_, s->snapshots_.rbegin()->first + 1);
  // A rewind that a killed run of this session left unfinished is settled
  // before anyone reads the files or sends the conversation; only a store
  // with one is opened here.
  if (const auto* unopened = std::get_if<Session::Unopened>(&s->checkpoints_);
      resumed && unopened && checkpoint::Checkpoints::has_unfinished_restore(unopened->repo, s->id_.to_string())) {
    if (!s->checkpoints()) {
      if (const auto* failed = std::get_if<Session::Failed>(&s->checkpoints_)) {
        s->unsettled_rewind_ = fmt::format("the snapshot store could not be opened: {}", failed->error.message());
      }
    }
  }
  return s;
}

Session::~Session() {
  // Nothing was staged yet, and a new store's creation or a large tree's
  // first staging could take long: both start again next time. A snapshot a
  // cancelled turn left staging is dropped anyway.
  if (std::holds_alternative<StoreWarming>(checkpoints_) || snapshot_.in_flight() || snapshot_.has_abandoned()) {
    warm_cancel_.cancel();
  }
}

std::expected<void, CoreError> Session::log(protocol::SessionEvent event) {
  auto written = transcript_->append(std::move(event));
  if (!written) return std::unexpected(CoreError(std::move(written.error())));
  return {};
}

void Session::emit(TurnUpdate update) const {
  if (updates_) (void)updates_->send(std::move(update));
}

void Session::tell_person(std::string text) const { emit(TurnUpdate{TurnUpdate::Notice{std::move(text)}}); }

std::function<void(std::string)> Session::person_notices() const {
  return [updates = std::weak_ptr(updates_)](std::string text) {
    if (auto live = updates.lock()) (void)live->send(TurnUpdate{TurnUpdate::Notice{std::move(text)}});
  };
}

std::function<void()> Session::canceller() const {
  return [cancel = cancel_] { cancel->cancel(); };
}

void Session::append_history(protocol::Message message) {
  if (message.role == protocol::Role::user) ++user_messages_;
  history_.push_back(std::move(message));
}

std::vector<Session::NumberedUserMessage> Session::numbered_user_messages() const {
  std::vector<NumberedUserMessage> numbered;
  for (std::size_t i = 0; i < history_.size(); ++i) {
    if (history_[i].role == protocol::Role::user) numbered.push_back(NumberedUserMessage{i, 0});
  }
  // Numbered back from the newest, which holds the session's latest number.
  std::uint64_t next = user_messages_;
  for (auto it = numbered.rbegin(); it != numbered.rend(); ++it) it->user_turn = next > 0 ? --next : 0;
  return numbered;
}

std::vector<RewindPoint> Session::rewind_points() const {
  std::vector<RewindPoint> points;
  for (const auto& m : numbered_user_messages()) {
    points.push_back(RewindPoint{history_[m.position].text(), m.user_turn, snapshots_.contains(m.user_turn)});
  }
  return points;
}

namespace {

using OpenedStore = std::expected<checkpoint::Checkpoints, checkpoint::CheckpointError>;

OpenedStore open_store(const CheckpointOpener& open, const SessionConfig& config, const paths::AbsPath& repo,
                       const std::string& owner, const support::CancelToken& cancel,
                       std::function<void(std::string)> tell_person) {
  std::vector<paths::AbsPath> keep_out{config.home};
  if (auto sessions = config.home.join("sessions")) keep_out.push_back(*sessions);
  checkpoint::CheckpointSettings settings = config.checkpoint_settings;
  settings.cancel = cancel;
  settings.tell_person = std::move(tell_person);
  return open(repo, keep_out, owner, config.workspace, settings);
}

}  // namespace

void Session::warm_checkpoints() {
  auto* unopened = std::get_if<Unopened>(&checkpoints_);
  if (!unopened) return;
  auto awaited = std::make_shared<std::atomic<bool>>(false);
  auto task =
      support::start_task("vesk-warm-store", [open = open_checkpoints_, config = config_, repo = unopened->repo,
                                              owner = id_.to_string(), cancel = warm_cancel_.token(), awaited,
                                              tell = person_notices()] {
        auto store = open_store(open, config, repo, owner, cancel, tell);
        if (store && !awaited->load()) {
          if (auto warmed = store->warm(); !warmed && !cancel.cancelled()) {
            support::logging::logger(log_target::kSession)
                ->debug("could not warm the snapshot index error={}", warmed.error().message());
          }
        }
        return store;
      });
  if (!task) {
    // No thread to warm on: the store stays unopened and is opened when the
    // turn first needs it.
    support::logging::logger(log_target::kSession)->debug("could not warm the snapshot index error={}", task.error());
    return;
  }
  checkpoints_ = StoreWarming(std::move(*task).share(), std::move(awaited));
}

checkpoint::Checkpoints* Session::checkpoints() { return open_checkpoints(PutBackFor::opening); }

checkpoint::Checkpoints* Session::open_checkpoints(PutBackFor put_back_for) {
  if (auto* open = std::get_if<std::unique_ptr<checkpoint::Checkpoints>>(&checkpoints_)) return open->get();
  std::optional<std::expected<checkpoint::Checkpoints, checkpoint::CheckpointError>> opened;
  if (auto* unopened = std::get_if<Unopened>(&checkpoints_)) {
    opened.emplace(
        open_store(open_checkpoints_, config_, unopened->repo, id_.to_string(), warm_cancel_.token(), person_notices()));
  } else if (auto* warming = std::get_if<StoreWarming>(&checkpoints_)) {
    warming->await();
    auto outcome = warming->outcome();
    if (!outcome) {
      support::logging::logger(log_target::kSession)
          ->warn("the snapshot store was never opened error={}", outcome.error());
      checkpoints_ =
          Failed{checkpoint::CheckpointError{checkpoint::CheckpointError::Io{"the snapshot store", outcome.error()}}};
      return nullptr;
    }
    opened.emplace(std::move(*outcome));
  } else {
    return nullptr;
  }
  auto& store = *opened;
  if (!store) {
    // Below the default filter: the caller tells the person, and exec's log
    // on standard error would say it a second time.
    support::logging::logger(log_target::kSession)
        ->info("checkpoints are off for this session error={}", store.error().message());
    checkpoints_ = Failed{std::move(store.error())};
    return nullptr;
  }
  auto owned = std::make_unique<checkpoint::Checkpoints>(std::move(*store));
  auto* raw = owned.get();
  checkpoints_ = std::move(owned);
  finish_unfinished_rewind(*raw, put_back_for);
  return raw;
}

void Session::checkpoint_before(const protocol::TurnId& turn) {
  snapshot_taken_ = true;
  std::uint64_t n = user_messages_ > 0 ? user_messages_ - 1 : 0;
  // The store opens on a thread of its own too, so that what a call waits
  // for first (a hook, a person's answer) is not held up by it.
  warm_checkpoints();
  if (std::holds_alternative<Unopened>(checkpoints_)) (void)checkpoints();
  TurnSnapshot::StoreSource source;
  if (auto* open = std::get_if<std::unique_ptr<checkpoint::Checkpoints>>(&checkpoints_)) {
    source = [store = **open]() -> OpenedStore { return store; };
  } else if (auto* warming = std::get_if<StoreWarming>(&checkpoints_)) {
    warming->await();
    source = [warming = *warming] { return warming.get(); };
  } else {
    if (const auto* failed = std::get_if<Failed>(&checkpoints_)) note_no_snapshot(failed->error.message());
    return;
  }
  snapshot_.start(std::move(source), n, turn);
}

bool Session::snapshot_staged(const support::CancelToken& cancel) {
  if (!snapshot_.in_flight()) return true;
  // Opening the store and staging a large tree can take a while: the front
  // ends show that the turn waits for its snapshot.
  const bool waits = !snapshot_.ready();
  if (waits) emit(TurnUpdate{TurnUpdate::Snapshotting{true}});
  auto taken = snapshot_.wait(cancel);
  if (waits) emit(TurnUpdate{TurnUpdate::Snapshotting{false}});
  if (!taken) return false;
  keep_snapshot(std::move(*taken));
  return true;
}

void Session::settle_snapshot() {
  if (!snapshot_.in_flight()) return;
  if (snapshot_staged(turn_token_)) return;
  // Nothing of the call ran, and the turn ends at the next check: nobody
  // waits for the staging, which is stopped, and its snapshot is dropped.
  support::logging::logger(log_target::kTurn)->debug("the turn was cancelled before its snapshot was taken");
  snapshot_.abandon();
}

void Session::keep_snapshot(TurnSnapshot::Taken taken) {
  if (taken.no_store) {
    // The session's own opening names the failure and keeps it.
    (void)checkpoints();
    note_no_snapshot(taken.no_store->message());
    return;
  }
  // The store the snapshot opened becomes the session's.
  (void)checkpoints();
  if (!taken.commit) {
    // Told to the person just below; the record stays under the default filter.
    support::logging::logger(log_target::kTurn)
        ->info("could not snapshot the working tree error={}", taken.commit.error().message());
    note_no_snapshot(taken.commit.error().message());
    return;
  }
  if (!*taken.commit) return;
  // Recorded before anything of the call can change a file, so a process
  // killed while the call runs still leaves it in the transcript.
  if (auto logged = log(protocol::events::Checkpoint{taken.turn, taken.user_turn, **taken.commit}); !logged) {
    support::logging::logger(log_target::kTurn)->warn("could not log a checkpoint error={}", logged.error().message());
  }
  snapshots_[taken.user_turn] = checkpoint::Snapshot{**taken.commit};
  if (auto notice = snapshot_losses_.taken()) tell_person(std::move(*notice));
}

void Session::note_no_snapshot(const std::string& reason) {
  if (auto notice = snapshot_losses_.lost(reason)) tell_person(std::move(*notice));
}

}  // namespace vesk::core
