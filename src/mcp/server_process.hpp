// What a configured server takes from this machine when it starts: for a
// stdio server, the process its entry starts (shared by the start itself and
// the listings that say where it will run); for any server, which of the
// person's variables its entry hands on through "${NAME}", by name only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugin/mcp_entries.hpp"
#include "plugin/resolve.hpp"
#include "sandbox/placement.hpp"
#include "support/process.hpp"

namespace vesk::mcp {

// The program and arguments of `stdio`, run in its plugin's root, with the
// entry's environment applied in order ("${NAME}" filled in; a value that
// comes out empty removes the variable). Streams are left to the caller.
support::ProcessSpec stdio_process(const plugin::ResolvedMcpServer& entry, const plugin::McpTransport::Stdio& stdio);

// One of the person's variables an entry expands, and the entry's name that
// takes it: an environment variable of a stdio server, a header of a remote
// one.
struct HandedVariable {
  std::string variable;
  std::string as;
  friend bool operator==(const HandedVariable&, const HandedVariable&) = default;
};
std::vector<HandedVariable> handed_variables(const plugin::McpTransport& transport);

// "MOCK_KEY (as R5_KEY), TOKEN (in header Authorization)"; empty when it
// hands on none.
std::string handed_variables_text(const plugin::McpTransport& transport);

// Where a stdio server would run if it started now; none for a remote one.
std::optional<sandbox::Placement> placement_of(const sandbox::ProgramPlacement& placement,
                                               const plugin::ResolvedMcpServer& entry);

}  // namespace vesk::mcp
