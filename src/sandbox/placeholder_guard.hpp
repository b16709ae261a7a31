// The sandbox launcher: `vesk __vesk-sandbox --hold-dir P --hold-file Q
// -- bwrap …`. It holds a placeholder at each protected path that does not
// exist yet, so bwrap has something to bind read-only there, runs bwrap, and
// has the placeholders removed once no process of the sandbox is left. A
// watcher in a session of its own does the removal, so a run killed together
// with its process group (a timeout, a cancelled turn) or with vesk still
// leaves nothing behind; the launcher waits for the watcher, so a run that
// ends by itself has tidied up before its end is seen.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "sandbox/placeholders.hpp"

namespace vesk::sandbox {

struct HoldRequest {
  std::filesystem::path path;
  PlaceholderKind kind;
};

// `program` is bwrap and its arguments. Never returns on success: the process
// ends as bwrap ended. Otherwise the failure's text.
std::string run_holding(const std::vector<HoldRequest>& requests, std::span<char* const> program);

}  // namespace vesk::sandbox
