// `vesk agent stdio`: the editor server on standard input and output. The
// protocol gets private copies of the two descriptors; descriptor 1 then
// points at standard error and 0 at /dev/null, so nothing else in the process
// and no child process can write into the protocol or read from it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "acp/server.hpp"
#include "cli/commands.hpp"
#include "cli/editor_sessions.hpp"
#include "mcp/server_groups.hpp"
#include "support/descriptor_limit.hpp"
#include "support/one_shot.hpp"
#include "support/thread_start.hpp"

namespace vesk::cli::commands {

namespace {

int g_wake_fd = -1;

// How long leaving waits for the background commands and subagent runs of
// sessions that did not end within the server's own grace.
constexpr std::chrono::seconds kTasksGrace{10};

// Async-signal-safe: one write to the self-pipe the reader polls.
void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_wake_fd, &byte, 1);
  errno = saved;
}

Result<int> private_copy(int fd, const char* what) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(Error(fmt::format("taking over {}: {}", what, support::system_error_text(errno))));
  return copy;
}

Result<void> take_over_stdio(int& in, int& out) {
  auto in_copy = private_copy(STDIN_FILENO, "standard input");
  if (!in_copy) return std::unexpected(std::move(in_copy.error()));
  auto out_copy = private_copy(STDOUT_FILENO, "standard output");
  if (!out_copy) return std::unexpected(std::move(out_copy.error()));
  in = *in_copy;
  out = *out_copy;
  std::fflush(stdout);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    return std::unexpected(Error(fmt::format("moving standard output aside: {}", std::strerror(errno))));
  }
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    (void)::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  return {};
}

void install_stop_signals(int wake_fd) {
  g_wake_fd = wake_fd;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace

Result<void> agent(const Invocation& invocation, const AgentTransport& transport) {
  int in = -1;
  int out = -1;
  if (auto taken = take_over_stdio(in, out); !taken) return taken;
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(Error(fmt::format("creating the signal pipe: {}", support::system_error_text(errno))));
  }
  install_stop_signals(wake[1]);

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::absolute(invocation.working_dir, ec);
  if (ec) cwd = invocation.working_dir;
  auto factory = std::make_shared<EditorSessions>(invocation.config, cwd.lexically_normal(),
                                                  transport.mcp_policy == McpPolicy::client_only,
                                                  invocation.options.plan);
  auto served = acp::serve(factory, {.in_fd = in, .out_fd = out, .wake_fd = wake[0]});
  if (!served || served->settled) {
    factory->shut_down_tasks();
  } else {
    // Threads still running past the grace must not see the process's
    // objects destroyed under them, so the process leaves without destroying
    // anything; but no background command or subagent may outlive it. A run
    // stuck past its cancel gets a bounded wait, not the rest of time.
    auto [done_tx, done_rx] = support::oneshot<bool>();
    auto done = std::make_shared<support::OneShotSender<bool>>(std::move(done_tx));
    auto stopping = support::start_thread("vesk-shut-down", [factory, done] {
      factory->shut_down_tasks();
      (void)done->send(true);
    });
    if (stopping) {
      stopping->detach();  // _exit ends it if it outlasts the grace
      (void)done_rx.recv_until(std::chrono::steady_clock::now() + kTasksGrace, {});
    } else {
      // No thread to bound the wait with: the tasks still may not outlive us.
      factory->shut_down_tasks();
    }
    std::fflush(stderr);
    mcp::kill_attached_groups();  // _exit runs no exit handlers either
    ::_exit(0);
  }
  if (!served) return std::unexpected(Error(fmt::format("the ACP connection failed: {}", served.error())));
  return {};
}

}  // namespace vesk::cli::commands
