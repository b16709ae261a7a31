#include "tasks/commands.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sandbox/launcher.hpp"
#include "support/logging.hpp"
#include "support/process.hpp"
#include "support/thread_start.hpp"
#include "support/utf8.hpp"

namespace vesk::tasks {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kPrefix = "command";
constexpr std::size_t kReadBytes = 8192;
// How long the pipes are still read after the command ended, before its end
// is recorded: output it wrote just before exiting belongs to it.
constexpr milliseconds kDrainGrace{200};
// How long the sandbox's watcher of a killed run may take to tell what it
// saw: it only has to see the run gone and look at the protected files.
constexpr milliseconds kWatcherGrace{2000};

auto log() { return support::logging::logger("vesk_tasks::commands"); }

// Splits one pipe's bytes into lines. A line in progress keeps only its last
// `cap` bytes; the rest could never survive in the queues anyway.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t cap) : pending_(cap) {}

  // Appends the complete lines of `chunk` to `out`, each ending in one line
  // feed with a carriage return before it removed; gives bytes lost to the cap.
  std::uint64_t feed(std::string_view chunk, std::string& out) {
    std::uint64_t lost = 0;
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        lost += pending_.push(chunk);
        break;
      }
      std::string_view part = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (pending_.empty()) {
        if (part.ends_with('\r')) part.remove_suffix(1);
        out.append(part);
      } else {
        lost += pending_.push(part);
        std::string line = pending_.take();
        if (line.ends_with('\r')) line.pop_back();
        out.append(line);
      }
      out.push_back('\n');
    }
    return lost;
  }

  // The last line when the stream ended without its line feed.
  void finish(std::string& out) {
    if (pending_.empty()) return;
    out.append(pending_.take());
    out.push_back('\n');
  }

 private:
  ByteRing pending_;
};

std::optional<std::int32_t> exit_code(const support::ExitStatus& status) {
  if (status.code) return static_cast<std::int32_t>(*status.code);
  return std::nullopt;
}

}  // namespace

void BackgroundTasks::Slot::push(std::string_view lines) {
  if (lines.empty()) return;
  unread_dropped += unread.push(lines);
  tail_dropped += tail.push(lines);
}

void BackgroundTasks::Slot::lose(std::uint64_t bytes) {
  unread_dropped += bytes;
  tail_dropped += bytes;
}

// The thread of one command: reads both pipes, waits on the pidfd and on the
// slot's wake-up, records the end and stops the group when asked.
class BackgroundTasks::Runner {
 public:
  Runner(BackgroundTasks& registry, std::string id, Slot& slot, support::ChildProcess child, sandbox::RunReport report,
         std::function<void(std::string)> tell_person)
      : registry_(registry),
        id_(std::move(id)),
        slot_(slot),
        child_(std::move(child)),
        report_(std::move(report)),
        tell_person_(std::move(tell_person)),
        out_(registry.limits_.output_bytes),
        err_(registry.limits_.output_bytes),
        pipes_{child_.stdout_fd(), child_.stderr_fd()} {}

  // Until the end is recorded and the pipes are read (or vesk leaves): wait,
  // read what came, note the leader's end, answer a stop or a shutdown.
  void run() {
    for (;;) {
      if (end_is_due()) record_end();
      if (recorded_ && (!pipes_open() || leaving_)) break;
      const Events events = wait_for_events();
      if (events.failed) break;
      for (int i = 0; i < 2; ++i) {
        if (events.pipe_readable[i]) read_pipe(i);
      }
      if (events.leader_ended) note_leader_end();
      if (events.woken && !answer_wake()) break;
    }
    registry_.finished(slot_);
  }

 private:
  struct Events {
    bool failed = false;  // polling failed: nothing more can be waited for
    bool woken = false;
    bool leader_ended = false;
    bool pipe_readable[2] = {false, false};
  };

  bool pipes_open() const { return pipes_[0] >= 0 || pipes_[1] >= 0; }

  // Once the leader ended, its end is recorded when both pipes closed, or
  // when the drain grace is over even though something it left holds one.
  bool end_is_due() const {
    return !leader_running_ && !recorded_ && (!pipes_open() || steady_clock::now() >= *drain_until_);
  }

  void record_end() {
    tell_what_the_sandbox_saw();
    record(*ended_);
    recorded_ = true;
  }

  // Polls the wake-up, the leader's pidfd while it runs, and the open pipes;
  // until the drain grace ends when the leader already did.
  Events wait_for_events() {
    pollfd fds[4];
    int n = 0;
    fds[n++] = {slot_.wake.get(), POLLIN, 0};
    const int pid_at = leader_running_ ? n : -1;
    if (leader_running_) fds[n++] = {child_.pidfd(), POLLIN, 0};
    int pipe_at[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (pipes_[i] >= 0) {
        pipe_at[i] = n;
        fds[n++] = {pipes_[i], POLLIN, 0};
      }
    }
    int timeout = -1;
    if (!recorded_ && drain_until_) {
      auto left = std::chrono::duration_cast<milliseconds>(*drain_until_ - steady_clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left) + 1);
    }
    Events events;
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno != EINTR) {
        log()->warn("polling a background command failed error={}", std::strerror(errno));
        events.failed = true;
      }
      return events;
    }
    events.woken = fds[0].revents != 0;
    events.leader_ended = pid_at >= 0 && fds[pid_at].revents != 0;
    for (int i = 0; i < 2; ++i) events.pipe_readable[i] = pipe_at[i] >= 0 && fds[pipe_at[i]].revents != 0;
    return events;
  }

  // One read of pipe `i`: its complete lines go to the queues; at its end,
  // the last line too, and the pipe is done.
  void read_pipe(int i) {
    char buf[kReadBytes];
    const ssize_t got = ::read(pipes_[i], buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      std::string last;
      splitters_[i]->finish(last);
      store(last, 0);
      pipes_[i] = -1;
      return;
    }
    std::string lines;
    const std::uint64_t lost = splitters_[i]->feed(std::string_view(buf, static_cast<std::size_t>(got)), lines);
    store(lines, lost);
  }

  void note_leader_end() {
    auto status = child_.wait();
    leader_running_ = false;
    drain_until_ = steady_clock::now() + kDrainGrace;
    if (status) {
      ended_ = TaskState::exited(exit_code(*status));
    } else {
      store(fmt::format("[wait failed: {}]\n", status.error().message), 0);
      ended_ = TaskState::exited(std::nullopt);
    }
  }

  // A stop request or vesk's shutdown. False when the run must leave at once.
  bool answer_wake() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto r = ::read(slot_.wake.get(), &count, sizeof count);
    bool stop = false;
    bool shutting_down = false;
    {
      std::lock_guard lock(registry_.mutex_);
      stop = slot_.stop_requested;
      shutting_down = registry_.shutting_down_;
    }
    if (shutting_down) leaving_ = true;
    if (!recorded_ && (stop || shutting_down)) {
      // Even a leader that ended during the grace leaves the task killed:
      // it was asked to stop.
      (void)child_.kill_group(milliseconds(registry_.limits_.kill_grace_millis));
      leader_running_ = false;
      drain_until_ = steady_clock::now() + kDrainGrace;
      ended_ = TaskState::killed();
    } else if (recorded_ && shutting_down) {
      // The leader ended, but what it left in its group still holds a
      // pipe. The leader is not reaped before child_ goes, so its group
      // id still names this group.
      (void)child_.kill_group(milliseconds(0));
      return false;
    }
    return true;
  }

  void store(std::string_view lines, std::uint64_t lost) {
    if (lines.empty() && lost == 0) return;
    std::lock_guard lock(registry_.mutex_);
    slot_.lose(lost);
    slot_.push(lines);
  }

  // Before the end is recorded, so that whoever sees the task ended finds it
  // in the output. A run killed with its group has a watcher that may still
  // be telling.
  void tell_what_the_sandbox_saw() {
    std::string told = sandbox::printable_report(report_.text_once_told(steady_clock::now() + kWatcherGrace));
    if (told.empty()) return;
    if (!told.ends_with('\n')) told += '\n';
    store(told, 0);
    if (!tell_person_) return;
    if (told.starts_with("vesk: ")) told.erase(0, 6);
    while (told.ends_with('\n')) told.pop_back();
    tell_person_(fmt::format("background {}: {}", id_, told));
  }

  void record(TaskState state) {
    {
      std::lock_guard lock(registry_.mutex_);
      slot_.state = state;
      slot_.stop_requested = true;  // a later stop request finds nothing to stop
    }
    registry_.publish();
  }

  BackgroundTasks& registry_;
  const std::string id_;
  Slot& slot_;
  support::ChildProcess child_;
  const sandbox::RunReport report_;
  const std::function<void(std::string)> tell_person_;
  LineSplitter out_;
  LineSplitter err_;
  int pipes_[2];  // -1 once read to its end
  LineSplitter* const splitters_[2] = {&out_, &err_};
  bool leader_running_ = true;
  bool leaving_ = false;                                 // vesk is shutting down: no reading after the end
  std::optional<steady_clock::time_point> drain_until_;  // set when the leader ends
  std::optional<TaskState> ended_;                       // likewise
  bool recorded_ = false;
};

BackgroundTasks::BackgroundTasks(config_types::BackgroundLimits limits, std::shared_ptr<sandbox::SandboxSwitch> sandbox)
    : limits_(limits), sandbox_(std::move(sandbox)) {}

BackgroundTasks::~BackgroundTasks() { shutdown(); }

// A start counted against the limit from the check until its slot is
// registered, where the slot counts instead; whatever way the start is given
// up, the count goes back.
class BackgroundTasks::StartReservation {
 public:
  // Counting and reserving under one lock: racing starts cannot pass the limit together.
  static std::expected<StartReservation, tool::BackgroundRefusal> take(BackgroundTasks& registry) {
    std::lock_guard lock(registry.mutex_);
    if (registry.shutting_down_) {
      return std::unexpected(tool::BackgroundRefusal{std::nullopt, "vesk is shutting down"});
    }
    std::size_t running = registry.starting_;
    for (const auto& [id, slot] : registry.slots_) running += slot->state.is_running() ? 1 : 0;
    if (running >= registry.limits_.max_concurrent) {
      return std::unexpected(tool::BackgroundRefusal{std::size_t{registry.limits_.max_concurrent}, {}});
    }
    ++registry.starting_;
    return StartReservation(registry);
  }

  StartReservation(StartReservation&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}
  StartReservation& operator=(StartReservation&&) = delete;

  ~StartReservation() {
    if (registry_ == nullptr) return;
    std::lock_guard lock(registry_->mutex_);
    --registry_->starting_;
  }

  // Under the registry's lock, as the slot is registered.
  void hand_to_slot() {
    --registry_->starting_;
    registry_ = nullptr;
  }

 private:
  explicit StartReservation(BackgroundTasks& registry) : registry_(&registry) {}

  BackgroundTasks* registry_;
};

namespace {

// A command started and not yet handed to its runner.
struct StartedCommand {
  support::ChildProcess child;
  sandbox::RunReport report;
  support::UniqueFd wake;  // the runner's wake-up
};

std::expected<StartedCommand, tool::BackgroundRefusal> start_command(const sandbox::Sandbox& sandbox,
                                                                     const std::string& command,
                                                                     const std::filesystem::path& cwd) {
  auto confined = sandbox.shell(command, cwd);
  if (!confined) return std::unexpected(tool::BackgroundRefusal{std::nullopt, confined.error().message(), true});
  support::ProcessSpec spec = std::move(*confined);
  auto report = sandbox::RunReport::make();
  if (!report) return std::unexpected(tool::BackgroundRefusal{std::nullopt, report.error()});
  report->attach(spec);
  spec.stdin_mode = support::Stdio::null;
  spec.stdout_mode = support::Stdio::pipe;
  spec.stderr_mode = support::Stdio::pipe;
  auto child = support::ChildProcess::spawn(spec);
  // The report's other end: only the launcher may hold it now.
  spec = {};
  if (!child) return std::unexpected(tool::BackgroundRefusal{std::nullopt, child.error().message});
  support::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(tool::BackgroundRefusal{std::nullopt, std::strerror(errno)});
  return StartedCommand{std::move(*child), std::move(*report), std::move(wake)};
}

}  // namespace

std::expected<std::string, tool::BackgroundRefusal> BackgroundTasks::spawn(
    const std::string& command, const std::filesystem::path& cwd, std::function<void(std::string)> tell_person) {
  join_finished();
  auto reservation = StartReservation::take(*this);
  if (!reservation) return std::unexpected(reservation.error());
  auto started = start_command(*sandbox_->current(), command, cwd);
  if (!started) return std::unexpected(started.error());
  std::string id = fmt::format("{}_{}", kPrefix, next_id_.fetch_add(1));
  {
    std::lock_guard lock(mutex_);
    reservation->hand_to_slot();
    Slot& slot = register_slot(id, command, std::move(started->wake));
    auto runner = std::make_shared<Runner>(*this, id, slot, std::move(started->child), std::move(started->report),
                                           std::move(tell_person));
    start_runner(id, slot, std::move(runner));
  }
  publish();
  return id;
}

BackgroundTasks::Slot& BackgroundTasks::register_slot(const std::string& id, const std::string& command,
                                                      support::UniqueFd wake) {
  auto slot = std::make_unique<Slot>(command, static_cast<std::size_t>(limits_.output_bytes));
  slot->wake = std::move(wake);
  Slot& ref = *slot;
  slots_.emplace(id, std::move(slot));
  order_.push_back(id);
  return ref;
}

void BackgroundTasks::start_runner(const std::string& id, Slot& slot, std::shared_ptr<Runner> runner) {
  auto thread = support::start_thread("vesk-bg-" + id.substr(kPrefix.size() + 1),
                                      [runner = std::move(runner)] { runner->run(); });
  if (!thread) {
    // Without its thread nobody would read or reap it: it ends now.
    slot.state = TaskState::killed();
    slot.stop_requested = true;
    slot.wake.reset();
    log()->warn("no thread for a background command id={} error={}", id, thread.error());
    return;
  }
  threads_.push_back(std::move(*thread));
}

bool BackgroundTasks::owns(std::string_view id) const { return id.starts_with(kPrefix); }

std::optional<TaskSnapshot> BackgroundTasks::snapshot(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  return TaskSnapshot{std::string(id), "command", it->second->description, it->second->state};
}

std::vector<TaskSnapshot> BackgroundTasks::snapshots() const {
  std::lock_guard lock(mutex_);
  std::vector<TaskSnapshot> out;
  out.reserve(order_.size());
  for (const auto& id : order_) {
    const auto& slot = *slots_.at(id);
    out.push_back(TaskSnapshot{id, "command", slot.description, slot.state});
  }
  return out;
}

std::optional<TakenOutput> BackgroundTasks::take_output(std::string_view id) {
  std::string bytes;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return std::nullopt;
    bytes = it->second->unread.take();
    dropped = std::exchange(it->second->unread_dropped, 0);
  }
  return TakenOutput{support::utf8::decode_lossy(bytes), dropped};
}

void BackgroundTasks::finished(Slot& slot) {
  std::lock_guard lock(mutex_);
  slot.wake.reset();
  ended_.push_back(std::this_thread::get_id());
}

void BackgroundTasks::join_finished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mutex_);
    for (const auto id : ended_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [&](const auto& t) { return t.get_id() == id; });
      if (it == threads_.end()) continue;
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
    ended_.clear();
  }
  // Joined outside the lock: a runner ends just after taking it a last time.
}

void BackgroundTasks::wake(Slot& slot) {
  if (!slot.wake) return;  // its runner has ended
  const std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(slot.wake.get(), &one, sizeof one);
}

bool BackgroundTasks::kill(std::string_view id) {
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    if (!it->second->stop_requested) {
      it->second->stop_requested = true;
      wake(*it->second);
    }
  }
  publish();
  return true;
}

std::optional<CommandPreview> BackgroundTasks::preview(std::string_view id) const {
  std::string bytes;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return std::nullopt;
    bytes = it->second->tail.copy();
    dropped = it->second->tail_dropped;
  }
  return CommandPreview{support::utf8::decode_lossy(bytes), dropped};
}

void BackgroundTasks::publish() {
  changes_.publish([this] { return snapshots(); });
}

support::Receiver<std::vector<TaskSnapshot>> BackgroundTasks::subscribe() {
  return changes_.subscribe([this] { return snapshots(); });
}

void BackgroundTasks::shutdown() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    for (auto& [id, slot] : slots_) wake(*slot);
    threads = std::move(threads_);
    threads_.clear();
    ended_.clear();
  }
  threads.clear();  // joins
}

}  // namespace vesk::tasks
