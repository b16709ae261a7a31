// The seccomp filter confined commands run under. vesk compiles it once, when
// the first confined command starts; every confined run hands it to bwrap
// (`--seccomp FD`), which loads it just before it execs the command, after
// setting no_new_privs itself, so the command and everything it starts run
// under it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/unique_fd.hpp"

namespace vesk::sandbox {

// The filter as a BPF program for this machine: ptrace, keyrings, mounts, new
// namespaces and io_uring refused, clone3 "not implemented" (so clone, whose
// flags are checked, is used instead), no TIOCSTI, sockets of the listed
// families only (no local ones with the network off, and then socket pairs
// of the connected kinds only: stream and sequenced-packet), and a call
// through another architecture's entry point (ia32, x32) ends the process.
// Gives the failure's text.
std::expected<std::string, std::string> seccomp_program(bool network);

// seccomp_program, compiled on first use and kept for the process: compiling
// pulls in libseccomp's tables, which vesk's start-up should not pay for.
const std::expected<std::string, std::string>& cached_seccomp_program(bool network);

// A sealed, close-on-exec memory file holding `program`, read from its start.
std::expected<support::UniqueFd, std::string> program_file(std::string_view program);

}  // namespace vesk::sandbox
