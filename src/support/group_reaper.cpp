#include "support/group_reaper.hpp"

#include <poll.h>

#include <fmt/format.h>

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
// The groups are kept as " a b c ", so one is found, and cut out, by its
// spaces. In its own session (as every child), the reaper gets no signal
// meant for vesk's group or terminal, and it ignores the usual ones sent to
// it alone: only the end of the pipe ends it.
//
// A shell and not a fork of vesk: a fork would hold on to a copy of every
// page vesk later changes, for as long as vesk runs.
constexpr const char* kScript = R"(trap '' HUP INT QUIT TERM
groups=' '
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

  // Starts a reaper and tells it every group watched so far: one that ended
  // (someone killed it) took its list with it.
  std::expected<void, std::string> start() {
    to_reaper.reset();
    process.reset();  // reaps one that ended
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", kScript};
    spec.cwd = "/";
    spec.clear_env = true;
    spec.env_set = {{"PATH", "/usr/bin:/bin"}};
    spec.stdin_mode = Stdio::pipe;
    spec.stdout_mode = Stdio::null;
    spec.stderr_mode = Stdio::null;
    auto started = ChildProcess::spawn(spec);
    if (!started) return std::unexpected(std::move(started.error().message));
    to_reaper = started->take_stdin();
    process.emplace(std::move(*started));
    for (pid_t group : watched) {
      if (!send('+', group)) return std::unexpected(std::string("the group reaper ended at once"));
    }
    return {};
  }
};

// Never destroyed: the write end must stay open until the process itself
// ends, after static destructors, and children may be dropped meanwhile.
Reaper& reaper() {
  static Reaper* const instance = new Reaper;
  return *instance;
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
  // A reaper that is gone forgets by itself; the next watch starts another.
  (void)r.send('-', group);
}

}  // namespace vesk::support::group_reaper
