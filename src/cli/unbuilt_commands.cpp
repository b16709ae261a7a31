// Handlers whose subsystems are not part of this build yet. Each says what is
// missing; the entry reports it and exits 1. A handler leaves this file when
// its subsystem lands.
#include <string>

#include "cli/commands.hpp"

namespace vesk::cli::commands {
namespace {

Result<void> not_available(std::string what) {
  return std::unexpected(Error(what + " is not available in this build"));
}

}  // namespace

Result<void> tui(const Invocation&) { return not_available("the interactive interface"); }

Result<void> resume(const Invocation&, const ResumeArgs&) { return not_available("the interactive interface"); }

Result<void> agent(const Invocation&, const AgentTransport&) {
  return not_available("the editor server (`vesk agent stdio`)");
}

Result<void> mcp(const Invocation&, const McpAction&) { return not_available("`vesk mcp`"); }

Result<void> plugin(const Invocation&, const PluginAction&) { return not_available("`vesk plugin`"); }

}  // namespace vesk::cli::commands
