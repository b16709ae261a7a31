#include "hooks/hook_process.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plugin/program_files.hpp"
#include "sandbox/sandbox.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace vesk::hooks {

namespace {

constexpr std::string_view kPlaceholders[] = {"${CLAUDE_PLUGIN_ROOT}", "${VESK_PLUGIN_ROOT}"};

// The root goes into a shell command line as it is, so it must not hold
// anything the shell would read: a directory named `x$(cmd)` must not run cmd.
bool shell_safe(std::string_view text) {
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
    if (!plain && std::string_view("/._-+,@%=:").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Kept per stream; what a hook prints beyond this is read and dropped.
constexpr std::size_t kOutputCap = std::size_t{1} << 20;

}  // namespace

std::optional<std::string> command_text(const plugin::ResolvedHook& hook) {
  std::string command = hook.command;
  bool placeholder = false;
  for (auto name : kPlaceholders) placeholder = placeholder || command.find(name) != std::string::npos;
  if (!placeholder) return command;
  if (!shell_safe(hook.root.str())) return std::nullopt;
  for (auto name : kPlaceholders) replace_all(command, name, hook.root.str());
  return command;
}

support::ProcessSpec hook_process(const plugin::ResolvedHook& hook, const std::string& command,
                                  const HookEnvironment& environment) {
  support::ProcessSpec spec;
  spec.argv = {"sh", "-c", command};
  spec.cwd = hook.root.str();
  for (std::string_view name : sandbox::kVendorKeyVariables) spec.env_remove.emplace_back(name);
  for (const auto& name : environment.hidden) spec.env_remove.push_back(name);
  spec.env_set = {{"CLAUDE_PLUGIN_ROOT", hook.root.str()}, {"VESK_PLUGIN_ROOT", hook.root.str()}};
  return spec;
}

sandbox::Placement placement_of(const sandbox::ProgramPlacement& placement, const plugin::ResolvedHook& hook) {
  const std::string command = command_text(hook).value_or(hook.command);
  return placement.of(hook_process(hook, command, HookEnvironment{}), {hook.from_project, plugin::hook_words(hook)});
}

std::uint64_t time_limit_millis(const plugin::ResolvedHook& hook, std::uint64_t default_millis) {
  if (!hook.timeout) return default_millis;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return *hook.timeout > kMax / 1000 ? kMax : *hook.timeout * 1000;
}

HookOutcome run_hook(const plugin::ResolvedHook& hook, std::string_view payload, std::uint64_t default_millis,
                     const HookEnvironment& environment, const support::CancelToken& cancel,
                     std::function<bool()> hold_until) {
  auto command = command_text(hook);
  if (!command) {
    return HookFailed{fmt::format("hook from plugin {} could not start: its root {} holds characters the shell would read",
                                  hook.plugin, hook.root.str())};
  }
  // Checked at every start, not only when the session began: a confined
  // command may have rewritten the script since, and the person may have
  // trusted it again since.
  auto changed = plugin::changed_files(hook.pins);
  if (!changed.empty() && environment.trust) {
    changed = plugin::untrusted_changes(hook.pins, *environment.trust->current(), hook.root.str(),
                                        plugin::executable_line(hook));
  }
  if (!changed.empty()) {
    return HookFailed{fmt::format("hook from plugin {} did not run: {} changed since it was trusted — review it, then "
                                  "`vesk plugin trust {}`",
                                  hook.plugin, fmt::join(changed, ", "), hook.plugin)};
  }
  support::ProcessSpec spec = hook_process(hook, *command, environment);
  spec.stdin_mode = support::Stdio::pipe;
  spec.hold_until = std::move(hold_until);
  bool confined = false;
  if (environment.programs) {
    auto placed = environment.programs->place(std::move(spec), {hook.from_project, plugin::hook_words(hook)});
    if (!placed) {
      return HookFailed{
          fmt::format("hook from plugin {} did not run: it must run inside the sandbox, which cannot "
                      "start it: {}",
                      hook.plugin, placed.error().message())};
    }
    spec = std::move(placed->spec);
    confined = placed->confined;
  }

  const std::uint64_t limit = time_limit_millis(hook, default_millis);
  support::RunLimits limits;
  limits.max_output_bytes = kOutputCap;
  limits.cancel = cancel;
  // The payload is written inside the same limit, so a hook that never reads
  // a payload larger than the pipe holds cannot hold us past it.
  // Beyond a century the limit is no limit (and would overflow the clock).
  constexpr std::uint64_t kNoLimit = std::uint64_t{100} * 365 * 24 * 3600 * 1000;
  if (limit < kNoLimit) limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  auto ran = support::run(std::move(spec), payload, limits);
  if (!ran) {
    using Kind = support::ProcessError::Kind;
    switch (ran.error().kind) {
      case Kind::not_found:
      case Kind::permission_denied:
      case Kind::spawn_failed:
        return HookFailed{fmt::format("hook from plugin {} could not start: {}", hook.plugin, ran.error().message)};
      case Kind::timed_out:
        return HookFailed{fmt::format("hook from plugin {} timed out after {}ms", hook.plugin, limit)};
      case Kind::cancelled:
        return HookFailed{fmt::format("hook from plugin {} did not run: the turn was cancelled", hook.plugin)};
      default:
        return HookFailed{fmt::format("hook from plugin {} could not be waited on: {}", hook.plugin, ran.error().message)};
    }
  }
  const std::string decoded = support::utf8::decode_lossy(ran->out.bytes);
  HookCompleted done{std::string(support::utf8::trim_white_space(decoded)), ran->status.success()};
  if (confined && !done.success) {
    done.refused = environment.programs->refusal_note(sandbox::OwnProgramKind::hook, ran->err.bytes + ran->out.bytes);
  }
  return done;
}

}  // namespace vesk::hooks
