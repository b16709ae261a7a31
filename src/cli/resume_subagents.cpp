#include "cli/resume_subagents.hpp"

#include "core/rollout.hpp"
#include "subagent/restore.hpp"

namespace vesk::cli {

Result<void> restore_subagents(const paths::AbsPath& home, const std::filesystem::path& log_path,
                               subagent::SubagentHost& host) {
  auto events = core::read_log_from(log_path, 0);
  if (!events) return std::unexpected(to_error(events.error()));
  subagent::restore_recorded(host, home, *events);
  return {};
}

}  // namespace vesk::cli
