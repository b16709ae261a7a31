#include "tui/external_editor.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <vector>

#include <spdlog/logger.h>

#include "support/logging.hpp"

extern char** environ;

namespace vesk::tui {
namespace {

// Keys like Ctrl-C reach the editor's whole process group, which is ours
// too: while it runs they are its business, as a shell's `system` does it.
class IgnoreKeySignals {
 public:
  IgnoreKeySignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &int_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  ~IgnoreKeySignals() {
    ::sigaction(SIGINT, &int_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }
  IgnoreKeySignals(const IgnoreKeySignals&) = delete;
  IgnoreKeySignals& operator=(const IgnoreKeySignals&) = delete;

 private:
  struct sigaction int_ {}, quit_ {};
};

// Runs the editor in our process group (the terminal's foreground group),
// unlike other children, which get a session of their own and /dev/null:
// the editor must own the terminal. Returns the start failure, if any.
std::optional<int> run_editor(const std::string& program, const std::filesystem::path& path) {
  IgnoreKeySignals guard;
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // Ignored signals stay ignored across exec; the editor starts with the
  // default actions (SIGPIPE is ignored process-wide here).
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&defaults, s);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string arg0 = program;
  std::string file = path.string();
  std::vector<char*> argv = {arg0.data(), file.data(), nullptr};
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (started != 0) return started;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, terminal::TerminalError> edit_in_terminal(terminal::Screen& screen, terminal::Tty tty, bool mouse,
                                                              const std::filesystem::path& path,
                                                              const std::string& program) {
  if (auto left = terminal::leave(screen, tty); !left) return left;
  const std::optional<int> failed = run_editor(program, path);
  if (auto back = terminal::reenter(screen, tty, mouse); !back) return back;
  if (failed) {
    support::logging::logger("vesk_tui")->warn("could not launch vim error=\"{}\"", std::strerror(*failed));
  }
  return {};
}

}  // namespace vesk::tui
