/*
 * Forwards the process arguments unchanged to the sandbox library's launcher.
 */
#include "cli/sandbox_entry.hpp"

#include "sandbox/launcher.hpp"

namespace vesk::cli {

int run_sandbox_launcher(int argc, char** argv) { return vesk::sandbox::run_launcher(argc, argv); }

}  // namespace vesk::cli
