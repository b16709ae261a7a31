#include "walk/dir_walk_ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "git/gitfile.hpp"
#include "support/entry_status.hpp"
#include "support/fd_io.hpp"
#include "support/kernel_files.hpp"

namespace vesk::walk::walk_detail {
namespace {

// Ignore files are read whole; one this large is a mistake, not rules.
constexpr off_t kMaxIgnoreFileBytes = off_t{16} << 20;
constexpr const char* kTooLarge = "file too large to be an ignore file";

struct ReadResult {
  std::optional<std::string> text;  // none: missing or unreadable
  std::string error;                // set when the failure deserves a word
};

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  path.push_back('/');
  path.append(name);
  return path;
}

// Opens relative to `dir_fd` when there is one, else by the whole path.
// Only regular files are read: a FIFO planted as .gitignore must not hang
// the walk, and one linked to a device, or into /proc, must not be opened.
// Reading stops past the size limit, so a file that grows while it is read
// cannot grow the walk's memory with it.
ReadResult read_small_file(int dir_fd, const std::string& name, const std::string& path) {
  auto opened = dir_fd >= 0 ? support::open_regular(dir_fd, name.c_str(), true)
                            : support::open_regular(AT_FDCWD, path.c_str(), true);
  if (!opened) {
    const int error = opened.error().error;
    if (opened.error().refusal || error == ENOENT || error == ENOTDIR || error == ELOOP || error == EISDIR) return {};
    return {std::nullopt, std::strerror(error)};
  }
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {std::nullopt, std::strerror(errno)};
  if (st.st_size > kMaxIgnoreFileBytes) return {std::nullopt, kTooLarge};
  auto text = support::read_to_end(fd, static_cast<std::size_t>(kMaxIgnoreFileBytes));
  if (!text) return {std::nullopt, text.error() == EFBIG ? kTooLarge : std::strerror(text.error())};
  return {std::move(*text), {}};
}

// The info/exclude of the repository whose ".git" lies in `dir`. A ".git"
// file (a linked worktree or a submodule) names the git directory, which
// may share its common directory with the main worktree.
std::string exclude_file_of(const std::string& dir, int dir_fd) {
  struct stat st {};
  const int rc = dir_fd >= 0 ? ::fstatat(dir_fd, ".git", &st, 0) : ::stat(join(dir, ".git").c_str(), &st);
  if (rc != 0) return {};
  if (S_ISDIR(st.st_mode)) return join(dir, ".git/info/exclude");
  const auto git_dir = git::read_gitfile(dir, dir_fd);
  if (!git_dir) return {};
  return git::read_commondir(*git_dir).value_or(*git_dir) + "/info/exclude";
}

void load(IgnoreRules& rules, int dir_fd, const std::string& name, const std::string& path,
          std::vector<std::pair<std::string, std::string>>& errors) {
  auto file = read_small_file(dir_fd, name, path);
  if (!file.error.empty()) errors.emplace_back(path, std::move(file.error));
  if (!file.text) return;
  std::vector<std::string> bad_lines;
  rules = IgnoreRules::parse(*file.text, &bad_lines);
  for (auto& message : bad_lines) errors.emplace_back(path, std::move(message));
}

}  // namespace

std::shared_ptr<const IgnoreDir> enter_dir(std::shared_ptr<const IgnoreDir> parent, std::string dir, int dir_fd,
                                           const IgnoreFilesPresent& present,
                                           std::vector<std::pair<std::string, std::string>>& errors,
                                           bool read_exclude) {
  if (!present.dot_ignore && !present.gitignore && !present.git) return parent;
  auto node = std::make_shared<IgnoreDir>();
  if (present.dot_ignore) load(node->dot_ignore, dir_fd, ".ignore", join(dir, ".ignore"), errors);
  if (present.gitignore) load(node->gitignore, dir_fd, ".gitignore", join(dir, ".gitignore"), errors);
  if (present.git) {
    node->has_git = true;
    const std::string exclude = read_exclude ? exclude_file_of(dir, dir_fd) : std::string();
    if (!exclude.empty()) load(node->git_exclude, -1, {}, exclude, errors);
  }
  const bool rules_here = !node->dot_ignore.empty() || !node->gitignore.empty() || !node->git_exclude.empty();
  if (!rules_here && !node->has_git) return parent;
  node->repo_root = node->has_git ? node.get() : (parent ? parent->repo_root : nullptr);
  node->rules_here_or_above = rules_here || (parent && parent->rules_here_or_above);
  node->parent = std::move(parent);
  node->dir = std::move(dir);
  return node;
}

IgnoreRules read_ignore_file(const std::string& path, std::vector<std::pair<std::string, std::string>>& errors) {
  IgnoreRules rules;
  load(rules, -1, {}, path, errors);
  return rules;
}

IgnoreFilesPresent probe_dir(const std::string& dir) {
  const auto exists = [&](const char* name) { return support::entry_exists(join(dir, name)); };
  return {.dot_ignore = exists(".ignore"), .gitignore = exists(".gitignore"), .git = exists(".git")};
}

IgnoreMatch match_ignore(const IgnoreDir* node, std::string_view path, bool is_dir, const IgnoreContext& context) {
  const bool any_global = context.global != nullptr && !context.global->empty();
  const bool any_local = node != nullptr && node->rules_here_or_above;
  if (!any_local && !any_global) return IgnoreMatch::none;
  const IgnoreDir* repo_root = node != nullptr ? node->repo_root : nullptr;
  const bool use_git = !context.require_git || repo_root != nullptr;
  IgnoreMatch by_ignore = IgnoreMatch::none;
  IgnoreMatch by_gitignore = IgnoreMatch::none;
  IgnoreMatch by_exclude = IgnoreMatch::none;
  bool above_repo = false;
  for (const IgnoreDir* n = node; n != nullptr && n->rules_here_or_above; n = n->parent.get()) {
    const std::string_view rel = path.substr(n->dir.size() + 1);
    if (by_ignore == IgnoreMatch::none) by_ignore = n->dot_ignore.match(rel, is_dir);
    // A repository's rules stop at its root: .gitignore files above it are
    // not the repository's.
    if (use_git && !above_repo) {
      if (by_gitignore == IgnoreMatch::none) by_gitignore = n->gitignore.match(rel, is_dir);
      if (by_exclude == IgnoreMatch::none) by_exclude = n->git_exclude.match(rel, is_dir);
    }
    above_repo = above_repo || n->has_git;
  }
  if (by_ignore != IgnoreMatch::none) return by_ignore;
  if (by_gitignore != IgnoreMatch::none) return by_gitignore;
  if (by_exclude != IgnoreMatch::none) return by_exclude;
  if (use_git && any_global) {
    const std::string_view base = repo_root != nullptr ? std::string_view(repo_root->dir) : context.walk_root;
    if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
      return context.global->match(path.substr(base.size() + 1), is_dir);
    }
    const std::size_t slash = path.rfind('/');
    return context.global->match(path.substr(slash + 1), is_dir);
  }
  return IgnoreMatch::none;
}

}  // namespace vesk::walk::walk_detail
