#include "support/group_reaper.hpp"

#include <fcntl.h>
#include <poll.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "support/process.hpp"
#include "support/process_wait.hpp"
#include "support/thread_start.hpp"

namespace vesk::support::group_reaper {

namespace {

// One line per message: "+<group>" to watch it, "-<group>" to forget it. A
// line is far below PIPE_BUF, so lines from several threads never interleave.
// The groups watched when it starts come as its arguments: a reaper that
// replaces one that ended knows them from its first instruction, before it
// has read a line. They are kept as " a b c ", so one is found, and cut out,
// by its spaces. In its own session (as every child), the reaper gets no
// signal meant for vesk's group or terminal, and it ignores the usual ones
// sent to it alone: only the end of the pipe ends it.
//
// A shell and not a fork of vesk: a fork would hold on to a copy of every
// page vesk later changes, for as long as vesk runs.
constexpr const char* kScript = R"(trap '' HUP INT QUIT TERM
groups=" $* "
while read -r word; do
  case $word in
    +*) groups="$groups${word#+} " ;;
    -*) case $groups in *" ${word#-} "*) groups="${groups%% ${word#-} *} ${groups#* ${word#-} }" ;; esac ;;
  esac
done
for group in $groups; do kill -s KILL -- "-$group"; done 2>/dev/null
)";

struct Reaper {
  std::mutex mutex;
  std::optional<ChildProcess> process;
  PipeEnd to_reaper;
  std::set<pid_t> watched;
  // Counts the reapers started, so that the keeper replaces only the one it
  // saw end, never one already started in its place.
  std::uint64_t generation = 0;
  std::condition_variable started;
  bool keeper_runs = false;

  bool send(char sign, pid_t group) {
    if (!to_reaper) return false;
    const std::string line = fmt::format("{}{}\n", sign, group);
    // One write, so that the line is never split.
    return process_wait::write_no_sigpipe(to_reaper.get(), line.data(), line.size()) ==
           static_cast<long>(line.size());
  }

  // Whether the reaper is there to be written to: started, and not ended.
  bool running() {
    if (!to_reaper || !process) return false;
    pollfd ended{process->pidfd(), POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
  }

  // Starts a reaper that watches every group watched so far: one that ended
  // (someone killed it) took its list with it.
  std::expected<void, std::string> start() {
    to_reaper.reset();
    process.reset();  // reaps one that ended
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", kScript, "sh"};
    for (pid_t group : watched) spec.argv.push_back(std::to_string(group));
    spec.cwd = "/";
    spec.clear_env = true;
    spec.env_set = {{"PATH", "/usr/bin:/bin"}};
    spec.stdin_mode = Stdio::pipe;
    spec.stdout_mode = Stdio::null;
    spec.stderr_mode = Stdio::null;
    auto spawned = ChildProcess::spawn(spec);
    if (!spawned) return std::unexpected(std::move(spawned.error().message));
    to_reaper = spawned->take_stdin();
    process.emplace(std::move(*spawned));
    ++generation;
    started.notify_all();
    start_keeper();
    return {};
  }

  void start_keeper();
};

// Never destroyed: the write end must stay open until the process itself
// ends, after static destructors, and children may be dropped meanwhile.
Reaper& reaper() {
  static Reaper* const instance = new Reaper;
  return *instance;
}

// Starts a new reaper as soon as the running one ends (someone killed it).
// Until then nothing would watch the groups it held, and a watch written
// into the pipe of a reaper already killed but not yet gone would be lost
// with it; the new one is given every group still watched.
void keep_a_reaper_running(Reaper& r) {
  // Without a descriptor to wait on, it leaves the replacing to the next
  // child's start, and to a keeper started with the next reaper.
  auto give_up = [&r] {
    std::lock_guard lock(r.mutex);
    r.keeper_runs = false;
  };
  for (;;) {
    std::uint64_t generation = 0;
    UniqueFd ended;
    {
      std::unique_lock lock(r.mutex);
      r.started.wait(lock, [&] { return r.process.has_value(); });
      generation = r.generation;
      // A copy: the reaper's own descriptor closes when it is replaced.
      ended = UniqueFd(::fcntl(r.process->pidfd(), F_DUPFD_CLOEXEC, 0));
    }
    if (!ended) return give_up();
    pollfd end{ended.get(), POLLIN, 0};
    int polled = 0;
    while ((polled = ::poll(&end, 1, -1)) < 0 && errno == EINTR) {
    }
    if (polled < 0) return give_up();
    std::lock_guard lock(r.mutex);
    // A start that fails leaves none; the next child's start tries again.
    if (r.generation == generation && !r.running()) (void)r.start();
  }
}

void Reaper::start_keeper() {
  if (keeper_runs) return;
  auto thread = start_thread("reaper-keeper", [this] { keep_a_reaper_running(*this); });
  // Detached: it waits on the reaper for as long as vesk runs, as the
  // reaper itself, and holds nothing that must be released at exit. One
  // that could not start is tried again with the next reaper.
  if (!thread) return;
  thread->detach();
  keeper_runs = true;
}

}  // namespace

std::expected<void, std::string> prepare() {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  if (r.running()) return {};
  return r.start();
}

void start_ahead() {
  auto thread = start_thread("group-reaper", [] { (void)prepare(); });
  // Detached: it only makes a spawn under the reaper's lock, so whoever needs
  // the reaper next waits for that lock, never for the thread; one still
  // spawning as vesk exits leaves a reaper that ends with the pipe at once.
  if (thread) thread->detach();
}

std::expected<void, std::string> watch(pid_t group) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  r.watched.insert(group);
  if (r.send('+', group)) return {};
  auto started = r.start();
  if (!started) r.watched.erase(group);
  return started;
}

void forget(pid_t group) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  if (r.watched.erase(group) == 0) return;
  // A reaper that is gone forgets by itself; the one that replaces it is not told.
  (void)r.send('-', group);
}

}  // namespace vesk::support::group_reaper
