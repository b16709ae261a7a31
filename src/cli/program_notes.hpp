// What the listings say under each program a plugin runs, before it runs:
// where it would run (inside the sandbox, with or without the network, and
// what made it so, or as the person) and, for an MCP server, which of the
// person's variables its entry hands on, by name only: their values are
// secrets. Shared by `vesk mcp list`, `vesk plugin show` and the two trust
// prompts; each note is escaped for a terminal already.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "plugin/resolve.hpp"
#include "sandbox/placement.hpp"

namespace vesk::cli::program_notes {

// `placement` none: where it runs is not said (a composition without a
// sandbox switch).
std::vector<std::string> of_server(const plugin::ResolvedMcpServer& server, const sandbox::ProgramPlacement* placement);
std::vector<std::string> of_hook(const plugin::ResolvedHook& hook, const sandbox::ProgramPlacement* placement);

// The notes of every program of `plugin`, by its line in
// plugin::executables(), for the prompts that list those lines.
std::map<std::string, std::vector<std::string>> by_executable_line(const plugin::ResolvedPlugin& plugin,
                                                                   const sandbox::ProgramPlacement* placement);

}  // namespace vesk::cli::program_notes
