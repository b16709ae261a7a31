#include "tools/bash.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "sandbox/launcher.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/printable.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "tools/file_paths.hpp"

namespace vesk::tools::bash {

namespace {

namespace json = vesk::support::json;
using sandbox::SandboxMode;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Kept of each stream: a little over the cap, so the cut and the note come
// out as if the whole stream had been read.
constexpr std::size_t kKeepBytes = files::kCapBytes + 64;
// How long a command's pipes are read after it ended: whatever it left
// running in the background may hold them open for as long as it likes.
constexpr milliseconds kDrainGrace{200};
// How long the sandbox's watcher of a killed run may take to tell what it
// saw: it only has to see the run gone and look at the protected files.
constexpr milliseconds kWatcherGrace{2000};

constexpr std::string_view kDescription =
    "Run a shell command from the workspace root. Returns stdout and stderr combined, plus the exit code when it is "
    "non-zero. Long output is truncated, so pipe through `head` when you expect a lot. Set `background` for anything "
    "long-lived — a dev server, a watch, a long build — to get a task id back immediately instead of blocking the "
    "turn.";

}  // namespace

tool::ArgsSchema BashArgs::schema() {
  return {.title = "BashArgs",
          .properties = {
              tool::text_property("command", "Shell command line, run from the workspace root."),
              tool::timeout_property("Wall-clock budget in milliseconds. Defaults to two minutes, capped at ten. Ignored "
                               "when `background` is set — a background command has no budget, because nothing is "
                               "waiting on it."),
              tool::bool_property("background",
                                  "Start it and return at once, with a task id instead of output. Use for anything "
                                  "long-lived: a dev server, a watch, a build you want to check back on.",
                                  false),
          }};
}

json::Read<void> read_json(const json::Node& node, BashArgs& out) {
  return json::read_record(node, tool::args_shape("struct BashArgs"),
                           {json::required("command", out.command), json::optional("timeout_ms", out.timeout_ms),
                            json::defaulted("background", out.background)});
}

std::vector<protocol::ContentBlock> BashOutput::render() const {
  if (const auto* bg = std::get_if<Background>(&value)) {
    return tool::text_content(fmt::format(
        "started {} in the background — read it with `task_output`, stop it with `kill_task`", bg->task_id));
  }
  const auto& done = std::get<Completed>(value);
  std::string text = done.output.empty() ? std::string("(no output)") : done.output;
  if (done.exit_code != 0) text += fmt::format("\n[exit {}]", done.exit_code);
  return tool::text_content(std::move(text));
}

void write_json(json::Writer& w, const BashOutput& out) {
  w.begin_object();
  if (const auto* bg = std::get_if<BashOutput::Background>(&out.value)) {
    json::write_field(w, "task_id", bg->task_id);
  } else {
    const auto& done = std::get<BashOutput::Completed>(out.value);
    json::write_field(w, "exit_code", done.exit_code);
    json::write_field(w, "output", done.output);
    json::write_field(w, "truncated", done.truncated);
  }
  w.end_object();
}

std::string Bash::description(const tool::ListToolsContext&) const {
  std::string text(kDescription);
  if (!sandbox_->confined()) return text;
  const auto& policy = sandbox_->policy();
  std::string clause = policy.mode == SandboxMode::read_only
                           ? "nothing may be written"
                           : "writes are allowed only inside the workspace and the temporary directory; `git add` "
                             "and `git commit` work, but Git hooks and configuration are read-only";
  if (!(policy.mode == SandboxMode::workspace_write && policy.network_access)) clause += "; there is no network access";
  text += fmt::format(
      "\n\nCommands run in a sandbox: {}. When a command fails because of that — \"Operation not permitted\", "
      "\"Permission denied\", or a network error — and it genuinely needs more, rerun it with `bash_unsandboxed`, "
      "which requires review first (automatic in Auto mode, otherwise by a person).",
      clause);
  return text;
}

tool::ToolCapabilities Bash::capabilities() const {
  tool::ApprovalRequirement approval = tool::ApprovalRequirement::ByPolicy;
  const auto mode = sandbox_->mode();
  if (sandbox_->confined()) {
    if (mode == SandboxMode::workspace_write && sandbox_->policy().auto_approve_bash) {
      approval = tool::ApprovalRequirement::Never;
    }
  } else if (mode != SandboxMode::danger_full_access) {
    approval = tool::ApprovalRequirement::NeedsPerson;
  }
  return {.timeout_ms = kCeilingMs,
          .read_only = false,
          .approval = approval,
          .kind = tool::ToolKind::Execute,
          .waits_for_snapshot = true};
}

tool::ApprovalRequirement Bash::call_approval(const paths::AbsPath&, const BashArgs&) const {
  return capabilities().approval;
}

BashOutput::Completed combine_output(std::string_view out, std::string_view err, std::int32_t exit_code,
                                     std::string_view told) {
  std::string text(told);
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += vesk::support::utf8::decode_lossy(out);
  const std::string err_text = vesk::support::utf8::decode_lossy(err);
  if (!err_text.empty() && !text.empty() && !text.ends_with('\n')) text += '\n';
  text += err_text;
  if (text.size() <= files::kCapBytes) return {exit_code, std::move(text), false};
  std::string capped(vesk::support::utf8::cut_at_boundary(text, files::kCapBytes));
  capped += "\n\u2026 output truncated";
  return {exit_code, std::move(capped), true};
}

namespace {

// What the sandbox told of a run is for the person too, whatever the model
// makes of it: the front end shows it as vesk's own notice.
void tell_person(const tool::ToolCallContext& ctx, std::string_view told) {
  if (told.empty()) return;
  std::string text(told);
  // The front end names vesk itself; a trailing line end would show as a blank line.
  if (text.starts_with("vesk: ")) text.erase(0, 6);
  while (text.ends_with('\n')) text.pop_back();
  ctx.tell_person(std::move(text));
}

}  // namespace

tool::ToolResultOf<BashOutput> run_foreground(const sandbox::Sandbox& sandbox, const std::string& command,
                                              std::optional<std::uint64_t> timeout_ms,
                                              const tool::ToolCallContext& ctx) {
  const std::uint64_t budget = std::min(timeout_ms.value_or(kDefaultBudgetMs), ctx.time_limit_ms.value_or(kCeilingMs));
  auto confined = sandbox.shell(command, ctx.workspace_root.str());
  if (!confined) return std::unexpected(tool::ToolError::custom("sandbox_refused", confined.error().message()));
  vesk::support::ProcessSpec spec = std::move(*confined);
  // What the sandbox tells of the run comes apart from the command's output,
  // where the command could forge it.
  auto report = sandbox::RunReport::make();
  if (!report) return std::unexpected(tool::ToolError::custom("spawn_failed", report.error()));
  report->attach(spec);
  spec.stdin_mode = vesk::support::Stdio::null;
  spec.stdout_mode = vesk::support::Stdio::pipe;
  spec.stderr_mode = vesk::support::Stdio::pipe;
  // The command starts held while the turn's snapshot is taken, and runs
  // only once the snapshot holds the tree.
  spec.hold_until = [&ctx] { return ctx.snapshot_ready(); };

  vesk::support::RunLimits limits;
  limits.max_output_bytes = kKeepBytes;
  // From the command's start: the wait for the snapshot is not the command's time.
  limits.time_limit = milliseconds(budget);
  // The run waits on the turn's token itself, so a cancel kills the group at once.
  limits.cancel = ctx.cancel;
  limits.drain_grace = kDrainGrace;
  limits.kill_grace = milliseconds(0);
  auto ran = vesk::support::run(std::move(spec), {}, limits);

  using Kind = vesk::support::ProcessError::Kind;
  if (!ran) {
    switch (ran.error().kind) {
      case Kind::timed_out:
        tell_person(ctx, printable_report(report->text_once_told(steady_clock::now() + kWatcherGrace)));
        return std::unexpected(tool::ToolError::timeout(budget));
      case Kind::cancelled:
        tell_person(ctx, printable_report(report->text_once_told(steady_clock::now() + kWatcherGrace)));
        return std::unexpected(tool::ToolError::cancelled());
      case Kind::not_found:
      case Kind::permission_denied:
      case Kind::spawn_failed:
        return std::unexpected(tool::ToolError::custom("spawn_failed", ran.error().message));
      case Kind::io:
      case Kind::wait_failed:
        return std::unexpected(tool::ToolError::custom("wait_failed", ran.error().message));
    }
  }
  const std::int32_t code = ran->status.code ? *ran->status.code : -1;
  const std::string told = printable_report(report->text());
  tell_person(ctx, told);
  return BashOutput{combine_output(ran->out.bytes, ran->err.bytes, code, told)};
}

tool::ToolResultOf<BashOutput> Bash::run(BashArgs args, tool::ToolCallContext ctx) const {
  if (!args.background) return run_foreground(*sandbox_, args.command, args.timeout_ms, ctx);
  if (!tasks_) {
    return std::unexpected(
        tool::ToolError::custom("background_unavailable", "this session has no background task registry"));
  }
  if (!ctx.snapshot_ready()) return std::unexpected(tool::ToolError::cancelled());
  auto id = tasks_->spawn(args.command, ctx.workspace_root.str(), ctx.notify_person);
  if (!id) {
    if (id.error().sandbox_refused) {
      return std::unexpected(tool::ToolError::custom("sandbox_refused", id.error().error));
    }
    if (id.error().limit) {
      return std::unexpected(tool::ToolError::custom(
          "background_refused",
          fmt::format("{} background commands are already running — kill one first", *id.error().limit)));
    }
    return std::unexpected(
        tool::ToolError::custom("background_refused", fmt::format("spawning the shell failed: {}", id.error().error)));
  }
  return BashOutput{BashOutput::Background{std::move(*id)}};
}

}  // namespace vesk::tools::bash
