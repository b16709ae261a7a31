// `vesk exec`: one prompt, one turn, nobody at the keyboard. The reply goes to
// standard output as text or as one JSON object; progress (tool names, why a
// call was refused, the interrupt notice, the transcript path) goes to
// standard error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/exec_interrupt.hpp"
#include "cli/exec_output.hpp"
#include "cli/exec_printer.hpp"
#include "cli/exec_prompt.hpp"
#include "cli/session_setup.hpp"
#include "core/store.hpp"
#include "mcp/tools.hpp"
#include "support/control_pictures.hpp"
#include "support/thread_start.hpp"
#include "support/utf8.hpp"

namespace vesk::cli::commands {
namespace {

// How the turn ended, as the command's result: cancelled and refused turns
// are failures even though they produced an outcome.
Result<void> judge(const protocol::StopReason& reason) {
  switch (reason.kind) {
    case protocol::StopReason::Cancelled:
      return std::unexpected(Error("cancelled"));
    case protocol::StopReason::Refusal:
      return std::unexpected(Error(fmt::format("the model refused: {}", reason.message)));
    default:
      return {};
  }
}

// The reply on standard output. Unlike streamed pieces this is the result
// itself, so a failure to write it is the command's failure, not silence.
Result<void> write_reply(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written) {
    const int code = errno != 0 ? errno : EIO;
    return std::unexpected(
        Error::from_io(std::error_code(code, std::system_category())).context("writing the reply to stdout"));
  }
  return {};
}

void write_progress(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

// `error` with its message and causes as a terminal should show them: a
// vendor's or a server's words in it are theirs, control characters and all.
Error for_terminal(const Error& error) {
  std::vector<std::string> causes;
  causes.reserve(error.causes().size());
  for (const auto& cause : error.causes()) causes.push_back(support::terminal_text(cause));
  return Error(support::terminal_text(error.message()), std::move(causes));
}

// A server that could not start, on standard error: the run goes on without
// its tools, and the person is told why in words rather than in a log record.
// The reason names the server; the lines after its first (what the program
// wrote as it ended) follow it indented.
void report_failed_server(const mcp::ServerStart& start) {
  if (start.state != mcp::ServerStart::State::failed) return;
  std::string shown;
  std::size_t start_of_line = 0;
  while (start_of_line <= start.failure.size()) {
    const auto nl = std::min(start.failure.find('\n', start_of_line), start.failure.size());
    std::string line = start.failure.substr(start_of_line, nl - start_of_line);
    std::ranges::replace_if(
        line, [](char c) { return c == '\r' || c == '\t'; }, ' ');
    shown += shown.empty() ? "vesk: " : "\n  ";
    shown += support::terminal_text(support::utf8::trim_white_space(line));
    start_of_line = nl + 1;
  }
  write_progress(shown + "\n");
}

// The servers a turn waits for, once the wait lasts: the interface says the
// same in its status line.
void report_wait(const std::vector<std::string>& servers) {
  std::string names;
  for (const auto& name : servers) names += (names.empty() ? "" : ", ") + support::terminal_text(name);
  write_progress(fmt::format("vesk: waiting for MCP: {}\n", names));
}

// Whether standard output and standard error are terminals, each decided on
// its own: a script may keep one and pipe the other.
struct Terminals {
  bool out = ::isatty(STDOUT_FILENO) == 1;
  bool err = ::isatty(STDERR_FILENO) == 1;
};

Result<void> run(const Invocation& invocation, const ExecArgs& args, Terminals terminals) {
  auto prompt = exec_prompt::read_prompt(args.prompt, STDIN_FILENO);
  if (!prompt) return std::unexpected(std::move(prompt.error()));

  // `--approval` holds for this run only; nothing is saved.
  const config_types::ApprovalPolicy policy = args.approval.value_or(invocation.config.approval_policy);

  if (const auto& servers = invocation.composed->mcp) {
    servers->watch(report_failed_server);
    servers->watch_waits(report_wait);
  }

  auto [sender, receiver] = support::channel<core::TurnUpdate>();
  auto builder = session_builder(invocation.working_dir, invocation.config, *invocation.composed, policy);
  if (!builder) return std::unexpected(std::move(builder.error()));
  if (auto early = invocation.early_environment) {
    builder->prompt_sources.environment = [early](const paths::AbsPath& root, const paths::AbsPath& cwd) {
      return early->take(root, cwd);
    };
  }
  const paths::AbsPath cwd = builder->cwd ? *builder->cwd : builder->config->workspace;
  // The session holds the only sender, so the channel closes when it goes.
  auto session = lift(std::move(*builder).updates(std::move(sender)).build());
  if (!session) return std::unexpected(std::move(session.error()));
  const std::filesystem::path rollout = (*session)->rollout_path().value_or(
      std::filesystem::path(core::session_dir((*session)->config().home, cwd, (*session)->id()).str()) /
      core::kRolloutFileName);

  // Reserved before the watcher starts, so an interrupt that lands before the
  // turn has begun still cancels it.
  const std::uint64_t ticket = (*session)->cancel_control().reserve();
  exec_interrupt::watch((*session)->canceller());

  const bool json = args.format == ExecFormat::json;
  const bool streaming = !json && terminals.out;
  auto updates = std::make_shared<decltype(receiver)>(std::move(receiver));
  auto printer = support::start_thread("vesk-printer", [updates, streaming, terminals, policy] {
    exec_printer::print_updates(std::move(*updates), streaming, {stdout, terminals.out}, {stderr, terminals.err},
                                policy);
  });
  if (!printer) return std::unexpected(Error(fmt::format("could not start the output printer: {}", printer.error())));

  auto outcome = (*session)->run_turn(protocol::Message::of_text(protocol::Role::user, std::move(*prompt)), ticket);

  // Dropping the session closes the channel; once the printer is done every
  // streamed piece and tool line is out, and the result follows them.
  session->reset();
  printer->join();

  const std::optional<std::filesystem::path> log =
      args.print_log_path ? std::optional<std::filesystem::path>(rollout) : std::nullopt;
  if (!outcome) {
    if (json) exec_output::emit_json(exec_output::error_object(outcome.error().message()), stdout, terminals.out);
    return std::unexpected(to_error(outcome.error()));
  }

  if (json) {
    exec_output::emit_json(exec_output::result_object(*outcome, log), stdout, terminals.out);
    return judge(outcome->stop_reason);
  }

  if (streaming) {
    if (auto written = write_reply("\n"); !written) return written;
  } else if (outcome->message.role == protocol::Role::assistant) {
    if (auto written = write_reply(exec_output::final_text(*outcome) + "\n"); !written) return written;
  }
  if (log) {
    const std::string path = support::utf8::decode_lossy(log->native());
    write_progress(fmt::format("log: {}\n", terminals.err ? support::terminal_text(path) : path));
  }
  return judge(outcome->stop_reason);
}

}  // namespace

Result<void> exec(const Invocation& invocation, const ExecArgs& args) {
  const Terminals terminals;
  auto done = run(invocation, args, terminals);
  // The process entry prints the error on standard error as it stands.
  if (!done && terminals.err) return std::unexpected(for_terminal(done.error()));
  return done;
}

}  // namespace vesk::cli::commands
