// Running one hook command: `sh -c` in the plugin's root, inside the sandbox
// when its code may come from where a confined command writes
// (sandbox/own_programs.hpp), in a process group of its own, the payload fed on standard input while its output is
// read, the output capped, and the whole group killed at the time limit. The runner calls this for every hook; nothing
// here decides what an outcome means.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugin/hook_definitions.hpp"
#include "plugin/trust.hpp"
#include "sandbox/own_programs.hpp"
#include "sandbox/placement.hpp"
#include "support/cancel_token.hpp"
#include "support/process.hpp"

namespace vesk::hooks {

// Variables a hook must not see: the vendor keys and the declared `env_key`s;
// and the trust store as it is now, for a hook whose program changed since
// its plugin was found trusted (none: such a hook does not run).
struct HookEnvironment {
  std::vector<std::string> hidden;
  std::shared_ptr<plugin::TrustFile> trust = {};
  // Where hooks run: inside the sandbox or not (none: as they are).
  std::shared_ptr<const sandbox::OwnPrograms> programs = {};
};

struct HookCompleted {
  std::string output;  // standard output, decoded lossily and trimmed
  bool success = false;  // exited normally with status 0
  // For a confined hook that failed: the refusal of the sandbox it appears
  // to have met, for the person (own_program_notes.hpp).
  std::optional<std::string> refused = {};
  // For a confined hook that failed: the last line it said and where it ran
  // (the refusal above when there is one), for the person.
  std::optional<std::string> sandbox_note = {};
};

struct HookFailed {
  std::string message;  // "hook from plugin p timed out after 5000ms"
  // For a confined hook: where it ran, and the ways through, for the person.
  std::optional<std::string> refused = {};
};

using HookOutcome = std::variant<HookCompleted, HookFailed>;

// The command with the plugin root put in place of its placeholders, or
// nothing when the root would not stay one word in the shell.
std::optional<std::string> command_text(const plugin::ResolvedHook& hook);

// The process that runs `command` (command_text's) for `hook`: `sh -c` in
// its plugin's root, without the hidden variables. Streams are the caller's.
support::ProcessSpec hook_process(const plugin::ResolvedHook& hook, const std::string& command,
                                  const HookEnvironment& environment);

// Where `hook` would run if it started now.
sandbox::Placement placement_of(const sandbox::ProgramPlacement& placement, const plugin::ResolvedHook& hook);

// The limit in milliseconds: the hook's own seconds (saturating), else the default.
std::uint64_t time_limit_millis(const plugin::ResolvedHook& hook, std::uint64_t default_millis);

// `hold_until`, when given, is asked before the command starts; false keeps
// it from starting (a cancel came first), and the hook fails.
HookOutcome run_hook(const plugin::ResolvedHook& hook, std::string_view payload, std::uint64_t default_millis,
                     const HookEnvironment& environment, const support::CancelToken& cancel = {},
                     std::function<bool()> hold_until = {});

}  // namespace vesk::hooks
