#include "tui/banner_diff.hpp"

#include "support/process.hpp"
#include "support/utf8.hpp"

namespace vesk::tui::banner {

std::optional<DiffCounts> counts_of_shortstat(std::string_view summary) {
  auto inserted = number_before(summary, "insertion").value_or(0);
  auto deleted = number_before(summary, "deletion").value_or(0);
  if (inserted == 0 && deleted == 0) return std::nullopt;
  return DiffCounts{inserted, deleted};
}

std::optional<DiffCounts> working_tree_diff(const std::string& cwd, const support::CancelToken& cancel,
                                            std::chrono::steady_clock::duration limit) {
  support::ProcessSpec spec;
  // The repository is the user's: its configuration must not start programs
  // of its own (fsmonitor hooks, external diff drivers, text converters).
  spec.argv = {"git", "-c", "core.fsmonitor=false", "diff", "--shortstat", "--no-ext-diff", "--no-textconv"};
  spec.cwd = cwd;
  spec.env_set = {{"GIT_OPTIONAL_LOCKS", "0"}};
  spec.stdin_mode = support::Stdio::null;
  spec.stdout_mode = support::Stdio::pipe;
  spec.stderr_mode = support::Stdio::null;
  support::RunLimits limits;
  limits.max_output_bytes = 64 * 1024;
  limits.deadline = std::chrono::steady_clock::now() + limit;
  limits.cancel = cancel;
  auto ran = support::run(std::move(spec), {}, limits);
  if (!ran || !ran->status.success()) return std::nullopt;
  return counts_of_shortstat(support::utf8::decode_lossy(ran->out.bytes));
}

}  // namespace vesk::tui::banner
