#include "support/git_command.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

extern char** environ;

namespace vesk::support {

namespace {

// Only these run diff drivers and text converters on their own; the plumbing
// commands do so only when asked.
bool shows_diffs(std::string_view subcommand) {
  static constexpr std::array<std::string_view, 3> kShowing = {"diff", "log", "show"};
  return std::ranges::find(kShowing, subcommand) != kShowing.end();
}

std::vector<std::string> inherited_git_variables() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GIT_")) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace

GitCommand git_command(GitCall call) {
  GitCommand out;
  ProcessSpec& spec = out.spec;
  spec.argv = {"git", "-c", "core.fsmonitor=false"};
  spec.argv.insert(spec.argv.end(), std::make_move_iterator(call.options.begin()),
                   std::make_move_iterator(call.options.end()));
  auto args = call.args.begin();
  if (args != call.args.end()) {
    const bool diffs = shows_diffs(*args);
    spec.argv.push_back(std::move(*args++));
    // Options, not `-c` settings: a driver is named per path in the
    // repository's own attributes, so no setting can turn them all off.
    if (diffs) spec.argv.insert(spec.argv.end(), {"--no-ext-diff", "--no-textconv"});
  }
  spec.argv.insert(spec.argv.end(), std::make_move_iterator(args), std::make_move_iterator(call.args.end()));
  spec.cwd = std::move(call.cwd);
  if (call.clear_git_environment) {
    spec.env_remove = inherited_git_variables();
  } else {
    // An inherited external diff would run whatever it names.
    spec.env_remove = {"GIT_EXTERNAL_DIFF"};
  }
  spec.env_set = {{"GIT_OPTIONAL_LOCKS", "0"}};
  spec.stdin_mode = Stdio::null;
  spec.stdout_mode = Stdio::pipe;
  spec.stderr_mode = Stdio::pipe;
  out.limits.deadline = std::chrono::steady_clock::now() + call.time_limit;
  return out;
}

}  // namespace vesk::support
