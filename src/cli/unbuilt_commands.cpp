// The commands and options whose subsystems this build does not include.
// Each refuses with what is missing, in one form ("… is not available in this
// build"); the entry reports it and exits 1. Refusing is the point: an option
// that is accepted and then ignored would let a run do what the person asked
// it not to (`--plan` promises that nothing but the plan is edited).
#include <string>

#include "cli/commands.hpp"

namespace vesk::cli::commands {
namespace {

Result<void> not_available(std::string what) {
  return std::unexpected(Error(what + " is not available in this build"));
}

}  // namespace

Result<void> refuse_unavailable_options(const Cli& cli) {
  if (cli.plan) return not_available("plan mode (`--plan`)");
  return {};
}

Result<void> mcp(const Invocation&, const McpAction&) { return not_available("`vesk mcp`"); }


}  // namespace vesk::cli::commands
