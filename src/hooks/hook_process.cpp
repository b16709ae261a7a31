#include "hooks/hook_process.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "plugin/program_start.hpp"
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

// Why a hook that could not run to its end did not.
HookFailed failure_of(const plugin::ResolvedHook& hook, const support::ProcessError& error, std::uint64_t limit) {
  using Kind = support::ProcessError::Kind;
  switch (error.kind) {
    case Kind::not_found:
    case Kind::permission_denied:
    case Kind::spawn_failed:
      return HookFailed{fmt::format("hook from plugin {} could not start: {}", hook.plugin, error.message)};
    case Kind::timed_out:
      return HookFailed{fmt::format("hook from plugin {} timed out after {}ms", hook.plugin, limit)};
    case Kind::cancelled:
      return HookFailed{fmt::format("hook from plugin {} did not run: the turn was cancelled", hook.plugin)};
    default:
      return HookFailed{fmt::format("hook from plugin {} could not be waited on: {}", hook.plugin, error.message)};
  }
}

// The last line of `text` that holds more than blanks, decoded, at most a
// few hundred bytes of it.
std::string last_line(std::string_view text) {
  const std::string decoded = support::utf8::decode_lossy(text);
  std::string_view rest = support::utf8::trim_white_space(decoded);
  const std::size_t cut = rest.rfind('\n');
  if (cut != std::string_view::npos) rest.remove_prefix(cut + 1);
  rest = support::utf8::trim_white_space(rest);
  constexpr std::size_t kShown = 300;
  if (rest.size() <= kShown) return std::string(rest);
  std::size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) --end;
  return std::string(rest.substr(0, end)) + "…";
}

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
  return placement.of(hook_process(hook, command, HookEnvironment{}), {.from_project = hook.from_project});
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
  support::ProcessSpec spec = hook_process(hook, *command, environment);
  spec.stdin_mode = support::Stdio::pipe;
  spec.hold_until = std::move(hold_until);
  auto ready = plugin::ready_to_start(hook, std::move(spec), {environment.trust, environment.programs});
  if (!ready) return HookFailed{fmt::format("hook from plugin {} did not run: {}", hook.plugin, ready.error().reason)};
  spec = std::move(ready->placed.spec);
  const bool confined = ready->placed.confined;
  // The notes name what confined it, so the ways through they offer are
  // those that undo it.
  const std::optional<sandbox::ConfinementReason> why = std::move(ready->placed.why);
  const sandbox::ConfinementReason* because = why ? &*why : nullptr;

  const std::uint64_t limit = time_limit_millis(hook, default_millis);
  support::RunLimits limits;
  limits.max_output_bytes = kOutputCap;
  limits.cancel = cancel;
  // The payload is written inside the same limit, so a hook that never reads
  // a payload larger than the pipe holds cannot hold us past it.
  // Beyond a century the limit is no limit (and would overflow the clock).
  constexpr std::uint64_t kNoLimit = std::uint64_t{100} * 365 * 24 * 3600 * 1000;
  // It starts with the hook's program, after the hold: the snapshot's time is not the hook's.
  if (limit < kNoLimit) limits.time_limit = std::chrono::milliseconds(limit);
  auto ran = support::run(std::move(spec), payload, limits);
  if (!ran) {
    HookFailed failed = failure_of(hook, ran.error(), limit);
    // A confined hook that waits for the network it lacks runs out of time.
    if (confined && ran.error().kind != support::ProcessError::Kind::cancelled) {
      failed.refused = environment.programs->failure_note(sandbox::OwnProgramKind::hook, "", because);
    }
    return failed;
  }
  const std::string decoded = support::utf8::decode_lossy(ran->out.bytes);
  HookCompleted done{std::string(support::utf8::trim_white_space(decoded)), ran->status.success()};
  if (confined && !done.success) {
    const std::string said = ran->err.bytes + ran->out.bytes;
    done.refused = environment.programs->refusal_note(sandbox::OwnProgramKind::hook, said, because);
    const std::string note =
        done.refused ? *done.refused : environment.programs->failure_note(sandbox::OwnProgramKind::hook, said, because);
    std::string last = last_line(ran->err.bytes);
    if (last.empty()) last = last_line(ran->out.bytes);
    done.sandbox_note = last.empty() ? note : fmt::format("it said \"{}\"; {}", last, note);
  }
  return done;
}

}  // namespace vesk::hooks
