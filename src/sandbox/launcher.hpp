// The hidden launcher: what `vesk __vesk-sandbox [--hold-dir|--hold-file|--watch
// |--watch-content <path>…] -- bwrap <arguments>…` runs around bwrap for every
// confined command: it holds the protected paths that are missing, watches
// those mounted on and the writable roots inside others (and, for
// `--watch-content`, shows what changed in one when a replace stops the run),
// sees that no mount is redirected by a link swapped in while bwrap sets up,
// and ends the run when vesk ends (placeholder_guard.hpp). The process entry calls run_launcher
// before anything else.
#pragma once

#include <span>
#include <string>

namespace vesk::sandbox {

// `args` follow `__vesk-sandbox`. Never returns on success (the process ends
// as bwrap ended); otherwise the failure's text.
std::string run_helper(std::span<char* const> args);

// The whole entry: `argv[1]` is `__vesk-sandbox`. On failure prints
// "vesk: sandbox launcher: {}" and gives the exit status 126.
int run_launcher(int argc, char** argv);

}  // namespace vesk::sandbox
