#include "cli/resume_subagents.hpp"

#include "core/rollout.hpp"
#include "subagent/restore.hpp"

namespace vesk::cli {

Result<void> restore_subagents(const paths::AbsPath& home, const std::filesystem::path& log_path,
                               subagent::SubagentHost& host) {
  // Only these lines are parsed and kept: a long session's transcript is
  // scanned, never held.
  static constexpr std::string_view kKinds[] = {"subagent_start", "subagent_end"};
  auto events = core::read_log_kinds_from(log_path, 0, kKinds);
  if (!events) return std::unexpected(to_error(events.error()));
  subagent::restore_recorded(host, home, *events);
  return {};
}

}  // namespace vesk::cli
