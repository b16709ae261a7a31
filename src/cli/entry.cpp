#include "cli/entry.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/exec_interrupt.hpp"
#include "cli/sandbox_entry.hpp"
#include "home-layout/home_layout.hpp"
#include "http-client/curl_library.hpp"
#include "mcp/server_groups.hpp"
#include "support/descriptor_limit.hpp"
#include "support/environment.hpp"
#include "support/logging.hpp"
#include "support/process.hpp"

namespace vesk::cli {
namespace {

constexpr std::string_view kSandboxArg = "__vesk-sandbox";

// Writes everything, once; a closed or failing stream is ignored.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Interactive commands own the terminal, so their records go to the log file
// (or nowhere, if it cannot be opened); the others log on standard error.
void install_logger(bool interactive) {
  using namespace support::logging;
  Filter filter = filter_from_env(std::getenv("VESK_LOG"));
  Writer writer;
  if (!interactive) {
    writer = Writer::standard_error(colour_from_env(std::getenv("NO_COLOR")));
  } else if (auto home = vesk_home(process_environment())) {
    if (auto file = open_log_file(*home)) writer = Writer::file(std::move(*file));
  }
  install(std::move(filter), std::move(writer));
}

// Once exec's command has returned, its transcript is closed and its output
// written; what the exit handlers and static destructors would still do is
// free memory and run the libraries' own clean-up (OpenSSL's above all), over
// a millisecond a run that a script waits for. The one handler that matters,
// ending an MCP server a call left behind, runs here. Sanitizer builds keep
// the whole exit, whose leak check they run.
void leave_without_clean_up(int status) {
#if !defined(__SANITIZE_ADDRESS__)
  std::fflush(nullptr);
  mcp::kill_attached_groups();
  ::_exit(status);
#else
  (void)status;
#endif
}

}  // namespace

std::optional<std::filesystem::path> vesk_home(const EnvLookup& env) {
  auto home = home_layout::log_home([&](const char* name) { return env(name); });
  if (!home) return std::nullopt;
  return std::filesystem::path(std::move(*home));
}

int run_entry(int argc, char** argv) {
  // Nothing else may run first: the launcher becomes the sandboxed command and
  // must inherit no state of ours (not even an ignored SIGPIPE).
  if (argc >= 2 && std::string_view(argv[1]) == kSandboxArg) return run_sandbox_launcher(argc, argv);

  // A peer that goes away must show up as a write error, not end the program.
  support::ignore_sigpipe();
  // One call, before anything opens a descriptor; children inherit the raise.
  support::raise_descriptor_limit();
  support::startup_trace::set_start();

  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_command_line(args, process_environment());
  if (!parsed) {
    write_all(STDOUT_FILENO, parsed.error().out);
    write_all(STDERR_FILENO, parsed.error().err);
    return parsed.error().status;
  }
  support::startup_trace::mark("cli parsed");

  install_logger(is_interactive(parsed->command));
  const bool exec = parsed->command && std::holds_alternative<ExecArgs>(*parsed->command);

  auto result = commands::run(std::move(*parsed));
  http_client::settle_curl_preload();
  std::fflush(stdout);
  const int status = exec_interrupt::exit_status(result ? 0 : 1);
  if (!result) write_all(STDERR_FILENO, result.error().report());
  if (exec) leave_without_clean_up(status);
  return status;
}

}  // namespace vesk::cli
