#include "workspace/vcs.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "git/git_command.hpp"
#include "support/entry_status.hpp"
#include "support/utf8.hpp"

namespace vesk::workspace {

namespace {

// Whether git could find a work tree from `root`: a `.git` entry, or a
// repository directory itself, in `root` or above it (on the real path, as git
// walks it), or a repository named by the environment. Outside all of these
// git finds nothing, so the commands would only cost a process each on the
// way to the first request.
bool may_hold_a_work_tree(const paths::AbsPath& root) {
  if (std::getenv("GIT_DIR") != nullptr || std::getenv("GIT_WORK_TREE") != nullptr) return true;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::canonical(root.str(), ec);
  if (ec) return true;  // let git say what it makes of it
  using support::entry_exists;
  for (;;) {
    if (entry_exists(dir / ".git")) return true;
    if (entry_exists(dir / "HEAD") && entry_exists(dir / "objects") && entry_exists(dir / "refs")) return true;
    if (dir == dir.root_path()) return false;
    dir = dir.parent_path();
  }
}

}  // namespace

std::optional<std::string> git(const paths::AbsPath& dir, const std::vector<std::string>& args,
                               std::chrono::milliseconds time_limit) {
  auto command = git::git_command_in_repository({.args = args, .cwd = dir.str(), .time_limit = time_limit});
  if (!command) return std::nullopt;
  auto out = support::run(std::move(command->spec), {}, command->limits);
  if (!out || !out->status.success()) return std::nullopt;
  const std::string text = support::utf8::decode_lossy(out->out.bytes);
  return std::string(support::utf8::trim_white_space(text));
}

std::optional<VcsStatus> vcs_status(const paths::AbsPath& root) {
  if (!may_hold_a_work_tree(root)) return std::nullopt;
  // One process for both: its first line names the branch ("## main...origin/main
  // [different]", "## HEAD (no branch)"), the others are the changes. Counting
  // how far the upstream is ahead or behind can walk much history; nothing here
  // shows it.
  auto status = git(root, {"status", "--porcelain", "--branch", "--no-ahead-behind"});
  if (!status) return std::nullopt;
  std::string_view rest = *status;
  const std::size_t first_end = rest.find('\n');
  std::string_view header = rest.substr(0, first_end);
  rest.remove_prefix(first_end == std::string_view::npos ? rest.size() : first_end + 1);
  if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  if (!header.starts_with("## ")) return std::nullopt;
  header.remove_prefix(3);
  // A branch without commits has no HEAD to name.
  if (header.starts_with("No commits yet on ") || header.starts_with("Initial commit on ")) return std::nullopt;

  VcsStatus out;
  if (header.starts_with("HEAD (no branch)")) {
    out.branch = "HEAD";
  } else {
    // Branch names hold neither ".." nor spaces.
    const std::size_t end = std::min(header.find("..."), header.find(' '));
    if (end != 0) out.branch = std::string(header.substr(0, end));
  }
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (out.changes.size() < kStatusLinesKept) {
      out.changes.emplace_back(line);
    } else {
      ++out.more;
    }
  }
  return out;
}

}  // namespace vesk::workspace
