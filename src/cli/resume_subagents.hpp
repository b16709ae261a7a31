// The subagents a stored session ran, listed again when it is resumed: each
// ended one goes back to the host with its task, title, outcome and, when
// its own session can still be read, that transcript.
#pragma once

#include <filesystem>

#include "cli/error.hpp"
#include "paths/abs_path.hpp"
#include "subagent/host.hpp"

namespace vesk::cli {

// Scans the whole log at `log_path` for them; a log that cannot be read fails.
Result<void> restore_subagents(const paths::AbsPath& home, const std::filesystem::path& log_path,
                               subagent::SubagentHost& host);

}  // namespace vesk::cli
