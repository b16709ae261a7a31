#include "git/git_command.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "git/git_repository_settings.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace vesk::git {

namespace {

using Setting = std::pair<std::string, std::string>;

// Only these run diff drivers and text converters on their own; the plumbing
// commands do so only when asked.
bool shows_diffs(std::string_view subcommand) {
  static constexpr std::array<std::string_view, 3> kShowing = {"diff", "log", "show"};
  return std::ranges::find(kShowing, subcommand) != kShowing.end();
}

// These compare the work tree with the index, and so run `git status` inside
// each nested repository they meet unless told not to.
bool looks_into_nested_repositories(std::string_view subcommand) {
  return subcommand == "status" || subcommand == "diff";
}

// Reading refs and names never cleans or smudges a file; every other
// subcommand may, so the listing runs for it.
bool reaches_no_filter(std::string_view subcommand) {
  static constexpr std::array<std::string_view, 4> kReading = {"rev-parse", "symbolic-ref", "show-ref", "for-each-ref"};
  return std::ranges::find(kReading, subcommand) != kReading.end();
}

std::vector<std::string> inherited_git_variables() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GIT_")) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

// One entry of `git config --list --show-scope -z`: "scope\0key\nvalue\0", or
// "scope\0key\0" for a key written without a value.
struct ListedSetting {
  std::string_view scope = {};
  std::string_view key = {};  // section and variable in lower case, a subsection as written
  std::optional<std::string_view> value = std::nullopt;
};

std::vector<ListedSetting> parse_listing(std::string_view listing) {
  std::vector<ListedSetting> out;
  auto next_field = [&listing]() {
    const std::size_t end = listing.find('\0');
    std::string_view field = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    return field;
  };
  while (!listing.empty()) {
    ListedSetting setting{.scope = next_field()};
    const std::string_view entry = next_field();
    // A subsection holds no newline, so the first one ends the key.
    const std::size_t newline = entry.find('\n');
    setting.key = entry.substr(0, newline);
    if (newline != std::string_view::npos) setting.value = entry.substr(newline + 1);
    out.push_back(setting);
  }
  return out;
}

bool from_the_repository(std::string_view scope) { return scope == "local" || scope == "worktree"; }
bool from_the_user(std::string_view scope) { return scope == "system" || scope == "global"; }

// What to set a filter's variable to when the user's own configuration has
// no value for it: empty, which git reads as "no filter"; and not required,
// since a filter that does not run must not fail the command.
std::optional<std::string_view> neutral_value(std::string_view variable) {
  if (variable == "clean" || variable == "smudge" || variable == "process") return "";
  if (variable == "required") return "false";
  return std::nullopt;
}

// Each filter variable the repository's own configuration sets, set again
// last: to the user's own value where global or system configuration has one,
// else to its neutral value. Only what the repository sets: git cannot unset
// a variable, and an empty `process` would keep the user's own `clean` and
// `smudge` from running too.
std::vector<Setting> filter_overrides(const std::vector<ListedSetting>& listing) {
  std::vector<std::string_view> keys;
  for (const ListedSetting& setting : listing) {
    if (!from_the_repository(setting.scope) || !setting.key.starts_with("filter.")) continue;
    const std::size_t last_dot = setting.key.rfind('.');
    // "filter..clean" names the empty driver; "filter.clean" none.
    if (last_dot < 7 || !neutral_value(setting.key.substr(last_dot + 1))) continue;
    if (std::ranges::find(keys, setting.key) == keys.end()) keys.push_back(setting.key);
  }
  std::vector<Setting> out;
  for (std::string_view key : keys) {
    std::string value(*neutral_value(key.substr(key.rfind('.') + 1)));
    for (const ListedSetting& setting : listing) {
      if (from_the_user(setting.scope) && setting.key == key) value = setting.value.value_or("");
    }
    out.emplace_back(std::string(key), std::move(value));
  }
  return out;
}

// Settings given through the environment rather than `-c`: key and value
// travel apart, so an `=` in a filter's name cannot move the split. They are
// read after every configuration file; inherited GIT_CONFIG_PARAMETERS would
// be read after them, which is why the repository's commands drop it.
void put_settings(support::ProcessSpec& spec, const std::vector<Setting>& settings) {
  spec.env_set.emplace_back("GIT_CONFIG_COUNT", std::to_string(settings.size()));
  for (std::size_t i = 0; i < settings.size(); ++i) {
    spec.env_set.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", i), settings[i].first);
    spec.env_set.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", i), settings[i].second);
  }
}

// What every command in a repository vesk did not make has, whatever its
// subcommand: the listing runs with it too, so it reads the same files.
GitCommand repository_command(GitCall call, const std::vector<Setting>& filters) {
  GitCommand git = git_command(std::move(call));
  support::ProcessSpec& spec = git.spec;
  spec.env_remove.insert(spec.env_remove.end(), {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG"});
  // Nothing vesk runs here needs a hook; a path with no directory holds none.
  std::vector<Setting> settings = {{"core.hooksPath", "/dev/null"}};
  settings.insert(settings.end(), filters.begin(), filters.end());
  put_settings(spec, settings);
  // Every transport refused, whatever `protocol.*.allow` the repository sets:
  // nothing vesk asks of the repository needs the network.
  spec.env_set.emplace_back("GIT_ALLOW_PROTOCOL", "");
  return git;
}

std::expected<std::vector<Setting>, support::ProcessError> learn_filter_overrides(
    const GitCall& call, std::chrono::steady_clock::time_point deadline) {
  GitCall listing_call = call;
  listing_call.args = {"config", "--list", "--show-scope", "-z"};
  GitCommand listing = repository_command(std::move(listing_call), {});
  listing.limits.deadline = deadline;
  // A listing cut short could leave a filter out.
  listing.limits.max_output_bytes = std::size_t{16} << 20;
  auto ran = support::run(std::move(listing.spec), {}, listing.limits);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->status.success() || ran->out.dropped != 0) {
    const std::string why = support::utf8::decode_lossy(ran->err.bytes);
    return std::unexpected(support::ProcessError{
        support::ProcessError::Kind::spawn_failed,
        fmt::format("could not read the repository's settings: {}", support::utf8::trim_white_space(why))});
  }
  return filter_overrides(parse_listing(ran->out.bytes));
}

}  // namespace

GitCommand git_command(GitCall call) {
  GitCommand out;
  support::ProcessSpec& spec = out.spec;
  // Output is never a terminal here, but a pager must not depend on that.
  spec.argv = {"git", "--no-pager", "-c", "core.fsmonitor=false"};
  spec.argv.insert(spec.argv.end(), std::make_move_iterator(call.options.begin()),
                   std::make_move_iterator(call.options.end()));
  auto args = call.args.begin();
  if (args != call.args.end()) {
    const bool diffs = shows_diffs(*args);
    spec.argv.push_back(std::move(*args++));
    // Options, not `-c` settings: a driver is named per path in the
    // repository's own attributes, so no setting can turn them all off (an
    // empty one is an error, not "none").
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
  spec.stdin_mode = support::Stdio::null;
  spec.stdout_mode = support::Stdio::pipe;
  spec.stderr_mode = support::Stdio::pipe;
  out.limits.deadline = std::chrono::steady_clock::now() + call.time_limit;
  out.limits.cancel = std::move(call.cancel);
  return out;
}

std::expected<GitCommand, support::ProcessError> git_command_in_repository(GitCall call) {
  const auto deadline = std::chrono::steady_clock::now() + call.time_limit;
  std::vector<Setting> filters;
  const bool may_reach_a_filter = !call.args.empty() && !reaches_no_filter(call.args.front());
  // Where the repository's own files plainly name no filter, a listing has
  // nothing to tell.
  if (may_reach_a_filter && !(call.options.empty() && repository_names_no_filter(call.cwd.value_or("")))) {
    auto learned = learn_filter_overrides(call, deadline);
    if (!learned) return std::unexpected(learned.error());
    filters = std::move(*learned);
  }
  if (!call.args.empty() && looks_into_nested_repositories(call.args.front())) {
    // Their own configuration would name filters of their own, unseen by the
    // listing above. Changes to their commits still show.
    call.args.insert(call.args.begin() + 1, "--ignore-submodules=dirty");
  }
  GitCommand git = repository_command(std::move(call), filters);
  git.limits.deadline = deadline;
  return git;
}

}  // namespace vesk::git
