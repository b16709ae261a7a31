// The watcher of a sandboxed run: a fork of the launcher
// (placeholder_guard.hpp) in a session of its own, so that a run killed
// together with its process group (a timeout, a cancelled turn) or with vesk
// still leaves nothing behind. It follows bwrap, bwrap's namespace init and the
// process that started the launcher, and ends the sandbox the moment a watched
// entry is replaced from outside or the starter ends. Once no process of the
// sandbox is left it says why, with what changed in the protected entries (in
// those with a second name, which a command can write through, also when
// nothing was replaced), removes the lock files the run left, releases the
// placeholders, and only then closes the reason pipe, which is what the
// launcher waits for before it passes on what was said.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/entry_watch.hpp"
#include "sandbox/placeholders.hpp"
#include "sandbox/protected_content.hpp"

namespace vesk::sandbox {

// The placeholders one run holds: released (the last holder of each removes
// it) when the run ends in the launcher, or handed over to the watcher, which
// releases them once no process of the sandbox is left.
class Holds {
 public:
  explicit Holds(mode_t umask) : umask_(umask) {}
  Holds(const Holds&) = delete;
  Holds& operator=(const Holds&) = delete;
  ~Holds() { release(); }

  void add(HeldPlaceholder one) { held_.push_back(std::move(one)); }

  void release() {
    for (auto& h : held_) h.release(umask_);
    held_.clear();
  }

  // The watcher's, once it has released them: dropping ours removes
  // nothing.
  void hand_over() { held_.clear(); }

  std::vector<int> fds() const {
    std::vector<int> out;
    for (const auto& h : held_) out.push_back(h.fd());
    return out;
  }

 private:
  mode_t umask_;
  std::vector<HeldPlaceholder> held_;
};

// The pid of bwrap's namespace init in what bwrap wrote on its info
// descriptor (`"child-pid": N`, written right after it started the init);
// none until the number is whole.
std::optional<pid_t> init_pid_in(std::string_view text);

// SIGKILL to the process behind `pidfd`; nothing when it is -1.
void send_kill(int pidfd);

// Whether the process behind `pidfd` has ended.
bool ended(int pidfd);

// Returns once no process of the sandbox is left; `bwrap` and `init` are
// pidfds, `init` -1 when bwrap never started one. When a watched entry
// changes meanwhile, ends the sandbox at once, writes why on `reason` and
// answers true; when the process that started the run (`starter`, -1 for
// none to follow) ends, ends the sandbox too. With neither, it waits out a
// sandbox the launcher ended itself.
bool watch_sandbox(int bwrap, int init, int starter, EntryWatch* entries, int reason);

// The watcher's whole life, in the forked launcher: watches the sandbox to
// its end, says what it must, tidies up, closes `reason` (its own) and ends
// the process. What it says goes on `reason` to the launcher, which passes it
// on to the run's standard error; a report of its own (`report`, not
// standard error) it writes directly, so that nothing told there is lost
// when the launcher is killed with the run's group first (a timeout, a
// cancelled turn).
[[noreturn]] void watch(Holds& holds, int bwrap, int init, int starter, std::optional<EntryWatch>& entries,
                        const ProtectedContent& record, const std::filesystem::path& base, int reason, int report);

// In the launcher: what the watcher said, if anything, copied to `report`
// once the watcher has tidied up and closed its end. False when it ended
// without saying it had tidied up (it was killed): the placeholders are then
// the launcher's to release.
bool pass_on_reason(int reason, int report);

// Returns once `fd` is readable (a pidfd: once its process has ended).
void wait_readable(int fd);

}  // namespace vesk::sandbox
