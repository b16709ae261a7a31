// The inner launcher: what `vesk __vesk-sandbox [--no-network] -- <program>
// <args>…` runs inside the bwrap namespace before it becomes the confined
// command. It sets no_new_privs, installs the seccomp filter and execs the
// program; it returns only when one of those fails. The process entry calls
// run_inner_launcher before anything else. With `--hold-dir`/`--hold-file`
// the same entry is the outer launcher around bwrap (placeholder_guard.hpp).
#pragma once

#include <expected>
#include <span>
#include <string>

namespace vesk::sandbox {

struct LauncherOptions {
  bool network = true;  // false: no AF_UNIX sockets either
};

// Installs no_new_privs and the seccomp filter in this process: ptrace,
// keyrings, mounts and new namespaces refused, no TIOCSTI, and with the
// network off no AF_UNIX socket. Gives the failure's text.
std::expected<void, std::string> confine_this_process(const LauncherOptions& options);

// `args` follow `__vesk-sandbox`. Never returns on success (the program
// replaced this process); otherwise the failure's text.
std::string run_helper(std::span<char* const> args);

// The whole entry: `argv[1]` is `__vesk-sandbox`. On failure prints
// "vesk: sandbox launcher: {}" and ends the process with status 126.
int run_inner_launcher(int argc, char** argv);

}  // namespace vesk::sandbox
