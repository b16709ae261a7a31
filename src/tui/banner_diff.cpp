/*
 * Counts the lines inserted and deleted in a working tree by running `git diff --shortstat` there.
 * working_tree_diff gets the command from git_command_in_repository with the caller's time limit
 * and cancel token, discards stderr and caps output at 64 KiB. It then hands the lossily decoded
 * output to counts_of_shortstat.
 */
#include "tui/banner_diff.hpp"

#include "git/git_command.hpp"
#include "support/utf8.hpp"

namespace vesk::tui::banner {

std::optional<DiffCounts> counts_of_shortstat(std::string_view summary) {
  auto inserted = number_before(summary, "insertion").value_or(0);
  auto deleted = number_before(summary, "deletion").value_or(0);
  // A clean tree prints nothing, so both counts default to 0 and the result is none rather than
  // {0, 0}.
  if (inserted == 0 && deleted == 0) return std::nullopt;
  return DiffCounts{inserted, deleted};
}

std::optional<DiffCounts> working_tree_diff(const std::string& cwd, const support::CancelToken& cancel,
                                            std::chrono::steady_clock::duration limit) {
  const auto time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto git = git::git_command_in_repository(
      {.args = {"diff", "--shortstat"}, .cwd = cwd, .time_limit = time_limit, .cancel = cancel});
  if (!git) return std::nullopt;
  git->spec.stderr_mode = support::Stdio::null;
  git->limits.max_output_bytes = 64 * 1024;
  auto ran = support::run(std::move(git->spec), {}, git->limits);
  if (!ran || !ran->status.success()) return std::nullopt;
  return counts_of_shortstat(support::utf8::decode_lossy(ran->out.bytes));
}

}  // namespace vesk::tui::banner
