#include "plugin/fetch.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "git/git_command.hpp"
#include "support/printable.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace vesk::plugin::lifecycle {

namespace {

namespace fs = std::filesystem;
using support::printable;

// Generous: a clone of a large repository on a slow link.
constexpr auto kGitTimeLimit = std::chrono::minutes(30);

// git with nothing inherited that could redirect it: every GIT_* variable of
// ours is cleared, prompts are off, and the transports that run commands are
// refused whatever the user's configuration says.
git::GitCommand git(std::vector<std::string> args) {
  auto git = git::git_command({.args = std::move(args),
                               .time_limit = kGitTimeLimit,
                               .options = {"-c", "protocol.ext.allow=never", "-c", "protocol.fd.allow=never"},
                               .clear_git_environment = true});
  git.spec.env_set.emplace_back("GIT_TERMINAL_PROMPT", "0");
  // Every git of a change works in a staging directory or only reads, so one
  // cut short leaves nothing the next change does not clear; left running
  // after vesk is killed, a clone would go on fetching for nobody.
  git.spec.end_with_parent = true;
  return git;
}

struct StepOutput {
  bool started = false;
  bool success = false;
  std::string error;  // trimmed standard error, or why it could not start
  std::string out;
};

StepOutput run_git(std::vector<std::string> args) {
  auto command = git(std::move(args));
  auto ran = support::run(std::move(command.spec), "", command.limits);
  if (!ran) {
    const bool started = ran.error().kind == support::ProcessError::Kind::timed_out ||
                         ran.error().kind == support::ProcessError::Kind::io;
    return {started, false, ran.error().message, {}};
  }
  const std::string err = support::utf8::decode_lossy(ran->err.bytes);
  return {true, ran->status.success(), std::string(support::utf8::trim_white_space(err)),
          support::utf8::decode_lossy(ran->out.bytes)};
}

ChangeResult<void> run_step(std::vector<std::string> args, const std::string& step) {
  StepOutput out = run_git(std::move(args));
  if (!out.started) return std::unexpected(ChangeError(step, {out.error}));
  if (!out.success) return std::unexpected(ChangeError(fmt::format("{} failed: {}", step, out.error)));
  return {};
}

}  // namespace

// Read by git as an option rather than a name.
ChangeResult<void> refuse_option_like(const std::optional<std::string>& reference) {
  if (reference && reference->starts_with('-')) {
    return std::unexpected(ChangeError(fmt::format("the git reference `{}` begins with '-'; it would be read as an option",
                                             printable(*reference))));
  }
  return {};
}

ChangeResult<void> clone(const std::string& url, const std::optional<std::string>& reference, const fs::path& dest) {
  if (auto refused = refuse_option_like(reference); !refused) return refused;
  std::vector<std::string> args = {"clone", "--quiet", "--no-recurse-submodules", "--depth", "1"};
  if (reference) args.insert(args.end(), {"--branch", *reference});
  args.insert(args.end(), {"--", url, dest.string()});
  StepOutput first = run_git(args);
  if (!first.started) return std::unexpected(ChangeError(fmt::format("running git clone for {}", url), {first.error}));
  if (first.success) return {};
  if (!reference) return std::unexpected(ChangeError(fmt::format("git clone of {} failed: {}", url, first.error)));
  std::error_code ec;
  if (fs::exists(dest, ec)) {
    fs::remove_all(dest, ec);
    if (ec) return std::unexpected(ChangeError::from_io(ec, "clearing " + dest.string()));
  }
  if (auto cloned = run_step({"clone", "--quiet", "--no-recurse-submodules", "--", url, dest.string()},
                             "cloning " + url);
      !cloned) {
    return cloned;
  }
  return run_step({"-C", dest.string(), "checkout", "--quiet", *reference, "--"}, "checking out " + *reference);
}

// The commit of the directory's own checkout; none for a copy, which has no
// .git of its own. Its repository is named, not looked for: git would
// otherwise walk up from a copy and answer with the commit of whatever
// repository holds the home. Once there is a .git, git must answer: a
// failure recorded as "no revision" would make every later update refetch
// and replace the plugin as if it had changed.
ChangeResult<std::optional<std::string>> revision(const fs::path& dir) {
  const fs::path git_dir = dir / ".git";
  std::error_code ec;
  if (fs::symlink_status(git_dir, ec).type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return std::unexpected(ChangeError::from_io(ec, "reading " + git_dir.string()));
  const std::string step = "reading the revision of " + dir.string();
  StepOutput out = run_git({"--git-dir=" + git_dir.string(), "rev-parse", "HEAD"});
  if (!out.started) return std::unexpected(ChangeError(step, {out.error}));
  if (!out.success) return std::unexpected(ChangeError(fmt::format("{} failed: {}", step, out.error)));
  std::string text(support::utf8::trim_white_space(out.out));
  if (text.empty()) return std::nullopt;
  return text;
}

ChangeResult<void> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(ChangeError::from_io(ec, "creating " + to.string()));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ChangeError::from_io(ec, "reading " + from.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.filename() == ".git") continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(ChangeError::from_io(ec, "reading a file type"));
    if (fs::is_regular_file(status)) {
      fs::copy_file(entry, to / entry.filename(), fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(ChangeError::from_io(ec, "copying " + entry.string()));
    } else if (fs::is_directory(status)) {
      if (auto copied = copy_tree(entry, to / entry.filename()); !copied) return copied;
    }
  }
  if (ec) return std::unexpected(ChangeError::from_io(ec, "reading " + from.string()));
  return {};
}

}  // namespace vesk::plugin::lifecycle
