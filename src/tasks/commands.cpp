#include "tasks/commands.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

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
        err_(registry.limits_.output_bytes) {}

  void run() {
    int pipes[2] = {child_.stdout_fd(), child_.stderr_fd()};
    LineSplitter* splitters[2] = {&out_, &err_};
    bool leader_running = true;
    bool recorded = false;
    bool leaving = false;  // vesk is shutting down: no reading after the end
    std::optional<steady_clock::time_point> drain_until;
    std::optional<TaskState> ended;
    char buf[kReadBytes];

    for (;;) {
      const bool pipes_open = pipes[0] >= 0 || pipes[1] >= 0;
      if (!leader_running && !recorded && (!pipes_open || steady_clock::now() >= *drain_until)) {
        tell_what_the_sandbox_saw();
        record(*ended);
        recorded = true;
      }
      if (recorded && (!pipes_open || leaving)) break;

      pollfd fds[4];
      int n = 0;
      fds[n++] = {slot_.wake.get(), POLLIN, 0};
      const int pid_at = leader_running ? n : -1;
      if (leader_running) fds[n++] = {child_.pidfd(), POLLIN, 0};
      int pipe_at[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        if (pipes[i] >= 0) {
          pipe_at[i] = n;
          fds[n++] = {pipes[i], POLLIN, 0};
        }
      }
      int timeout = -1;
      if (!recorded && drain_until) {
        auto left = std::chrono::duration_cast<milliseconds>(*drain_until - steady_clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(0, left) + 1);
      }
      if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
        if (errno == EINTR) continue;
        log()->warn("polling a background command failed error={}", std::strerror(errno));
        break;
      }

      for (int i = 0; i < 2; ++i) {
        if (pipe_at[i] < 0 || fds[pipe_at[i]].revents == 0) continue;
        const ssize_t got = ::read(pipes[i], buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          std::string last;
          splitters[i]->finish(last);
          store(last, 0);
          pipes[i] = -1;
          continue;
        }
        std::string lines;
        const std::uint64_t lost = splitters[i]->feed(std::string_view(buf, static_cast<std::size_t>(got)), lines);
        store(lines, lost);
      }

      if (pid_at >= 0 && fds[pid_at].revents != 0) {
        auto status = child_.wait();
        leader_running = false;
        drain_until = steady_clock::now() + kDrainGrace;
        if (status) {
          ended = TaskState::exited(exit_code(*status));
        } else {
          store(fmt::format("[wait failed: {}]\n", status.error().message), 0);
          ended = TaskState::exited(std::nullopt);
        }
      }

      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto r = ::read(slot_.wake.get(), &count, sizeof count);
        bool stop = false;
        bool shutting_down = false;
        {
          std::lock_guard lock(registry_.mutex_);
          stop = slot_.stop_requested;
          shutting_down = registry_.shutting_down_;
        }
        if (shutting_down) leaving = true;
        if (!recorded && (stop || shutting_down)) {
          // Even a leader that ended during the grace leaves the task killed:
          // it was asked to stop.
          (void)child_.kill_group(milliseconds(registry_.limits_.kill_grace_millis));
          leader_running = false;
          drain_until = steady_clock::now() + kDrainGrace;
          ended = TaskState::killed();
        } else if (recorded && shutting_down) {
          // The leader ended, but what it left in its group still holds a
          // pipe. The leader is not reaped before child_ goes, so its group
          // id still names this group.
          (void)child_.kill_group(milliseconds(0));
          break;
        }
      }
    }
    registry_.finished(slot_);
  }

 private:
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
};

BackgroundTasks::BackgroundTasks(config_types::BackgroundLimits limits, std::shared_ptr<sandbox::SandboxSwitch> sandbox)
    : limits_(limits), sandbox_(std::move(sandbox)) {}

BackgroundTasks::~BackgroundTasks() { shutdown(); }

std::expected<std::string, tool::BackgroundRefusal> BackgroundTasks::spawn(
    const std::string& command, const std::filesystem::path& cwd, std::function<void(std::string)> tell_person) {
  join_finished();
  {
    // Counting and reserving under one lock: racing starts cannot pass the limit together.
    std::lock_guard lock(mutex_);
    if (shutting_down_) return std::unexpected(tool::BackgroundRefusal{std::nullopt, "vesk is shutting down"});
    std::size_t running = starting_;
    for (const auto& [id, slot] : slots_) running += slot->state.is_running() ? 1 : 0;
    if (running >= limits_.max_concurrent) {
      return std::unexpected(tool::BackgroundRefusal{std::size_t{limits_.max_concurrent}, {}});
    }
    ++starting_;
  }
  auto unreserve = [this] {
    std::lock_guard lock(mutex_);
    --starting_;
  };

  auto confined = sandbox_->current()->shell(command, cwd);
  if (!confined) {
    unreserve();
    return std::unexpected(tool::BackgroundRefusal{std::nullopt, confined.error().message(), true});
  }
  support::ProcessSpec spec = std::move(*confined);
  auto report = sandbox::RunReport::make();
  if (!report) {
    unreserve();
    return std::unexpected(tool::BackgroundRefusal{std::nullopt, report.error()});
  }
  report->attach(spec);
  spec.stdin_mode = support::Stdio::null;
  spec.stdout_mode = support::Stdio::pipe;
  spec.stderr_mode = support::Stdio::pipe;
  auto child = support::ChildProcess::spawn(spec);
  // The report's other end: only the launcher may hold it now.
  spec = {};
  if (!child) {
    unreserve();
    return std::unexpected(tool::BackgroundRefusal{std::nullopt, child.error().message});
  }
  support::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    unreserve();
    return std::unexpected(tool::BackgroundRefusal{std::nullopt, std::strerror(errno)});
  }

  std::string id = fmt::format("{}_{}", kPrefix, next_id_.fetch_add(1));
  {
    std::lock_guard lock(mutex_);
    --starting_;
    auto slot = std::make_unique<Slot>(command, static_cast<std::size_t>(limits_.output_bytes));
    slot->wake = std::move(wake);
    Slot& ref = *slot;
    slots_.emplace(id, std::move(slot));
    order_.push_back(id);
    auto runner =
        std::make_shared<Runner>(*this, id, ref, std::move(*child), std::move(*report), std::move(tell_person));
    auto thread = support::start_thread("vesk-bg-" + id.substr(kPrefix.size() + 1), [runner] { runner->run(); });
    if (!thread) {
      // Without its thread nobody would read or reap it: it ends now.
      ref.state = TaskState::killed();
      ref.stop_requested = true;
      ref.wake.reset();
      log()->warn("no thread for a background command id={} error={}", id, thread.error());
    } else {
      threads_.push_back(std::move(*thread));
    }
  }
  publish();
  return id;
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
