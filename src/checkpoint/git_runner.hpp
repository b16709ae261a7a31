// The one way the checkpoint store starts git: a fixed identity and options
// that keep the user's configuration from changing what a snapshot holds, an
// environment scrubbed of every inherited GIT_* variable, a time limit, and
// failures mapped to CheckpointError. Internal to the component.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "checkpoint/checkpoint_error.hpp"
#include "support/cancel_token.hpp"
#include "support/unique_fd.hpp"

namespace vesk::checkpoint::detail {

// Fixed, so every snapshot commit of every session has the same author.
inline constexpr std::string_view kAuthorName = "vesk";
inline constexpr std::string_view kAuthorEmail = "vesk@localhost";

struct GitTarget {
  std::string git_dir;
  std::string work_tree;
  std::string index;  // given to git as GIT_INDEX_FILE
  std::chrono::milliseconds time_limit;
  // Stops every git and walk of the target. Changed only by StopAlso, under
  // the owner's mutex, which every reader holds.
  mutable support::CancelToken cancel{};
};

// For one operation on `target` (a snapshot nobody waits for any more):
// while it lives, the target's gits and walks also stop when `also` fires;
// the target's own token comes back at its end. Only for operations whose
// gits write nothing but the store: a git moving the work tree must finish.
class StopAlso {
 public:
  StopAlso(const GitTarget& target, const support::CancelToken& also);
  ~StopAlso();
  StopAlso(const StopAlso&) = delete;
  StopAlso& operator=(const StopAlso&) = delete;

 private:
  const GitTarget& target_;
  support::CancelToken own_;
  support::CancelSource either_;
  // After the source they fire: dropped first, each waiting for a call of it
  // under way.
  support::CancelCallback on_own_;
  support::CancelCallback on_also_;
};

// Runs `git <prefix> <args>` in the work tree. Returns standard output as the
// bytes git wrote (file names need not be UTF-8); with `input` standard input
// is a pipe fed that text, and without `want_output` stdout is discarded.
// With `held`, git gets a copy of that descriptor (and any lock on its file).
std::expected<std::string, CheckpointError> run_git(const GitTarget& target,
                                                    std::span<const std::string> args,
                                                    std::optional<std::string_view> input,
                                                    bool want_output,
                                                    const support::UniqueFd* held = nullptr);

// `git init --quiet --bare <git_dir>` with none of the prefix and no index.
std::expected<void, CheckpointError> init_bare(const std::string& git_dir,
                                               std::chrono::milliseconds time_limit,
                                               const support::CancelToken& cancel);

// Lossy UTF-8, trimmed of white space at both ends: how git's stderr is shown.
std::string error_text(std::string_view bytes);

}  // namespace vesk::checkpoint::detail
