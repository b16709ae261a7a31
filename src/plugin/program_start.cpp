/*
 * Checks a hook or stdio MCP server again just before it starts. It returns a placed process spec
 * together with the pinned file states it was checked against. Both overloads gather the plugin,
 * pins, root, trust line and origin into one record for start_checked. That function first refuses
 * on untrusted changes, then asks the sandbox to place the program.
 */
#include "plugin/program_start.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vesk::plugin {

namespace {

// What the two kinds of program share for their start.
struct ProgramToStart {
  // The record holds references, so the hook or server passed in must outlive the call.
  const std::string& plugin;
  const FilePins& pins;
  const std::string& root;
  std::string line;  // as the trust store lists it
  bool from_project = false;
};

std::expected<ReadyProgram, StartRefused> start_checked(const ProgramToStart& program, support::ProcessSpec spec,
                                                        const StartChecks& checks) {
  // The states taken before the check: what was checked is what starts.
  FilePins checked;
  for (const auto& [path, state] : program.pins) checked.emplace(path, file_state(path));
  auto changed = changed_files(program.pins);
  // Without a trust store, any changed pin refuses; with one, only changes that the current trust
  // does not cover refuse.
  if (!changed.empty() && checks.trust) {
    changed = untrusted_changes(program.pins, *checks.trust->current(), program.root, program.line);
  }
  if (!changed.empty()) {
    // changed=true tells the caller the refusal is about a file, and every untrusted path is
    // joined into the reason.
    return std::unexpected(
        StartRefused{true, fmt::format("{} changed since it was trusted — review it, then `vesk plugin trust {}`",
                                       fmt::join(changed, ", "), program.plugin)});
  }
  // With no sandbox placement, the spec runs exactly as given.
  if (!checks.programs) return ReadyProgram{{std::move(spec)}, std::move(checked)};
  auto placed = checks.programs->place(std::move(spec), sandbox::ProgramOrigin{.from_project = program.from_project});
  if (!placed) {
    // changed=false marks a sandbox refusal rather than a file change.
    return std::unexpected(StartRefused{
        false, fmt::format("it must run inside the sandbox, which cannot start it: {}", placed.error().message())});
  }
  return ReadyProgram{std::move(*placed), std::move(checked)};
}

}  // namespace

std::expected<ReadyProgram, StartRefused> ready_to_start(const ResolvedHook& hook, support::ProcessSpec spec,
                                                         const StartChecks& checks) {
  return start_checked({hook.plugin, hook.pins, hook.root.str(), executable_line(hook), hook.from_project},
                       std::move(spec), checks);
}

std::expected<ReadyProgram, StartRefused> ready_to_start(const ResolvedMcpServer& server, support::ProcessSpec spec,
                                                         const StartChecks& checks) {
  return start_checked({server.plugin, server.pins, server.root, executable_line(server), server.from_project},
                       std::move(spec), checks);
}

}  // namespace vesk::plugin
