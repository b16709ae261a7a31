/*
 * Starts the environment text on its own task when constructed and lets take hand that result out
 * once, for the same directories before the deadline; any other call, and every later one, runs
 * the source on the caller's thread.
 */
#include "workspace/early_environment.hpp"

#include <utility>

#include "support/thread_start.hpp"

namespace vesk::workspace {

EarlyEnvironment::EarlyEnvironment(paths::AbsPath root, paths::AbsPath cwd, std::shared_ptr<const support::Clock> clock,
                                   support::Clock::duration fresh_for, EnvironmentSource source)
    : root_(std::move(root)),
      cwd_(std::move(cwd)),
      clock_(std::move(clock)),
      stale_at_(clock_->now() + fresh_for),
      source_(std::move(source)) {
  auto early = support::start_task("vesk-environment",
                                    [source = source_, root = root_, cwd = cwd_] { return source(root, cwd); });
  // No thread to spare: the first prompt works the text out itself.
  if (early) early_ = std::move(*early);
}

std::string EarlyEnvironment::take(const paths::AbsPath& root, const paths::AbsPath& cwd) {
  if (early_) {
    std::future<std::string> early = std::move(*early_);
    // Cleared before the checks, so a first call with other directories or after the deadline
    // still uses up the early result.
    early_.reset();
    if (root == root_ && cwd == cwd_ && clock_->now() < stale_at_) return early.get();
  }
  return source_(root, cwd);
}

}  // namespace vesk::workspace
