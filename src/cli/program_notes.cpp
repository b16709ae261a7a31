/*
 * Builds the lines shown under each program of a plugin. For hooks that is only where the program
 * would run. For MCP servers it is also the names of the variables it is handed, and whether they
 * are passed to it or sent over the network. Every line goes through `printable` before it is
 * returned.
 */
#include "cli/program_notes.hpp"

#include <fmt/format.h>

#include "hooks/hook_process.hpp"
#include "mcp/server_process.hpp"
#include "plugin/trust.hpp"
#include "support/printable.hpp"

namespace vesk::cli::program_notes {

std::vector<std::string> of_server(const plugin::ResolvedMcpServer& server,
                                   const sandbox::ProgramPlacement* placement) {
  std::vector<std::string> notes;
  if (placement) {
    // The placement may give nothing for a server, and then no place note is added.
    if (auto placed = mcp::placement_of(*placement, server)) {
      notes.push_back(support::printable(sandbox::placement_text(*placed)));
    }
  }
  if (auto handed = mcp::handed_variables_text(server.transport); !handed.empty()) {
    // Only a `Stdio` server "gets" the variables; any other transport "is sent" them.
    const bool remote = !std::holds_alternative<plugin::McpTransport::Stdio>(server.transport.kind);
    notes.push_back(support::printable(fmt::format("{} your variables: {}", remote ? "is sent" : "gets", handed)));
  }
  return notes;
}

std::vector<std::string> of_hook(const plugin::ResolvedHook& hook, const sandbox::ProgramPlacement* placement) {
  if (!placement) return {};
  return {support::printable(sandbox::placement_text(hooks::placement_of(*placement, hook)))};
}

std::map<std::string, std::vector<std::string>> by_executable_line(const plugin::ResolvedPlugin& plugin,
                                                                   const sandbox::ProgramPlacement* placement) {
  std::map<std::string, std::vector<std::string>> out;
  // Hooks and servers share one map keyed by executable line. If two programs have the same line,
  // the later one's notes replace the earlier, and servers are written after hooks.
  for (const auto& hook : plugin.hooks) out[plugin::executable_line(hook)] = of_hook(hook, placement);
  for (const auto& server : plugin.mcp_servers) out[plugin::executable_line(server)] = of_server(server, placement);
  return out;
}

}  // namespace vesk::cli::program_notes
