// The environment text of a session's first system prompt, begun on a thread
// of its own while the session is still being set up, so the git commands
// behind it do not hold up the first model request. SessionBuilder::build
// starts one; the system prompt takes it.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "paths/abs_path.hpp"
#include "support/clock.hpp"
#include "workspace/context.hpp"

namespace vesk::workspace {

using EnvironmentSource = std::function<std::string(const paths::AbsPath& root, const paths::AbsPath& cwd)>;

// The early text is used once, and only when asked for the same directories
// within `fresh_for` of the start: a first turn that comes later (a person
// still typing) sees the work tree as it is then. Every other call works the
// text out afresh. `take` is for one thread at a time.
class EarlyEnvironment {
 public:
  EarlyEnvironment(paths::AbsPath root, paths::AbsPath cwd, std::shared_ptr<const support::Clock> clock,
                   support::Clock::duration fresh_for, EnvironmentSource source = environment_fragment);

  std::string take(const paths::AbsPath& root, const paths::AbsPath& cwd);

 private:
  paths::AbsPath root_;
  paths::AbsPath cwd_;
  std::shared_ptr<const support::Clock> clock_;
  support::Clock::time_point stale_at_;
  EnvironmentSource source_;
  std::optional<std::future<std::string>> early_;
};

}  // namespace vesk::workspace
