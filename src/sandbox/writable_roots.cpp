#include "sandbox/writable_roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>

#include "git/gitfile.hpp"
#include "paths/containment.hpp"
#include "paths/protected_names.hpp"
#include "sandbox/config_includes.hpp"
#include "sandbox/nested_repositories.hpp"
#include "support/entry_status.hpp"
#include "support/environment.hpp"
#include "support/fd_io.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

using paths::kProtectedNames;
// What in a git directory decides which programs git runs or where it finds
// its configuration, objects and worktrees: hooks and configuration; `info`
// (attributes, excludes); `modules` (submodules' git directories);
// `commondir` (where a worktree's configuration, hooks and objects are);
// `gitdir` (a worktree's link back to its checkout); `worktrees` (every
// linked worktree's commondir and gitdir). The objects and refs stay
// writable: a commit needs them.
constexpr std::string_view kGitSubpaths[] = {"hooks",     "config", "config.worktree", "info",
                                             "modules",   "commondir", "gitdir",        "worktrees"};

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// A linked worktree's `gitdir` file holds one path.
constexpr std::size_t kMostPointerBytes = 64 * 1024;

// A regular file's text, up to the first kMostPointerBytes: a command can
// put anything where such a file is looked for (a fifo that would block the
// launch, a file of gigabytes), and the launch must go on all the same.
std::optional<std::string> read_text(const fs::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = support::read_up_to(fd.get(), kMostPointerBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string trimmed(std::string_view text) { return std::string(support::utf8::trim_white_space(text)); }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// A path as one key: lexically normal, without a trailing separator.
std::string path_key(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.string();
}

// A list of paths, each once, that grows in time linear in its length: a
// workspace of thousands of repositories protects tens of thousands.
class UniquePaths {
 public:
  explicit UniquePaths(std::vector<fs::path>& list) : list_(list) {
    for (const auto& p : list_) seen_.insert(path_key(p));
  }

  void add(fs::path path) {
    if (seen_.insert(path_key(path)).second) list_.push_back(std::move(path));
  }

  // Whether `path` is in the list or lies below one that is.
  bool holds_or_covers(const fs::path& path) const {
    for (fs::path at(path_key(path));; at = at.parent_path()) {
      if (seen_.contains(at.string())) return true;
      if (!at.has_relative_path()) return false;
    }
  }

 private:
  std::vector<fs::path>& list_;
  std::unordered_set<std::string> seen_;
};

// What one root protects, each path once.
struct Protecting {
  explicit Protecting(WritableRoot& root) : read_only(root.read_only_paths), links(root.protected_links) {}

  UniquePaths read_only;
  UniquePaths links;
};

// The common directory of the linked worktree whose git directory is `g`,
// only where git itself puts one: `g` is `<common>/worktrees/<name>`, and
// `<common>` is a repository.
std::optional<fs::path> linked_common_dir(const fs::path& g) {
  auto common = git::read_commondir(g);
  if (!common) return std::nullopt;
  auto c = canonical_of(*common);
  if (!c || g.parent_path().filename() != "worktrees" || g.parent_path().parent_path() != *c) return std::nullopt;
  if (!is_dir(*c / "objects") || !is_regular(*c / "config")) return std::nullopt;
  return c;
}

// Read-only in `entry`; a protected path that is a link is noted as one too.
void protect(Protecting& entry, const fs::path& path, const fs::path& as_it_stands) {
  entry.read_only.add(path);
  if (support::entry_is_link(as_it_stands)) entry.links.add(as_it_stands);
}

void protect_git_dir(Protecting& entry, const fs::path& g) {
  for (std::string_view sub : kGitSubpaths) protect(entry, g / sub, g / sub);
}

// A nested `.git` directory is protected as the workspace's own; a `.git`
// file names a git directory that is not the workspace's (a submodule's, a
// worktree's), read-only whole, as is what a linked `.git` leads to.
void protect_nested(Protecting& entry, const std::vector<NestedRepository>& repositories) {
  for (const auto& repo : repositories) {
    switch (repo.form) {
      case NestedRepository::Form::directory:
        protect_git_dir(entry, repo.dot_git);
        break;
      case NestedRepository::Form::file:
        protect(entry, repo.dot_git, repo.dot_git);
        if (auto pointed = pointed_gitdir(repo.dot_git.parent_path())) protect(entry, *pointed, *pointed);
        break;
      case NestedRepository::Form::link:
        if (auto target = canonical_of(repo.dot_git)) entry.read_only.add(*target);
        entry.links.add(repo.dot_git);
        break;
    }
  }
}

// A file that a protected git configuration includes is read as that
// configuration is, so where a command could write it, it is protected too.
// A git directory protected whole has its configuration read as well.
void protect_included_configs(std::vector<WritableRoot>& roots) {
  std::vector<fs::path> configs;
  for (const auto& r : roots) {
    for (const auto& p : r.read_only_paths) {
      const std::string name = p.filename().string();
      if (name == "config" || name == "config.worktree") {
        configs.push_back(p);
      } else if (std::find(std::begin(kGitSubpaths), std::end(kGitSubpaths), name) == std::end(kGitSubpaths) &&
                 is_regular(p / "HEAD") && is_regular(p / "config")) {
        configs.push_back(p / "config");
      }
    }
  }
  const auto home = support::home_dir();
  for (const auto& config : configs) {
    for (const auto& included : included_config_files(config, home)) {
      for (auto& r : roots) {
        if (!paths::lexically_within(included.path, r.root) &&
            !paths::lexically_within(included.as_it_stands, r.root)) {
          continue;
        }
        // Includes are few: each root's sets are made only for one.
        Protecting protecting(r);
        protect(protecting, included.path, included.as_it_stands);
        UniquePaths(r.included_configs).add(included.path);
        break;
      }
    }
  }
}

// A directory bound onto itself is a mount point, which cannot be renamed or
// removed: so a nested repository cannot be moved aside, with its
// protections, and a new one planted where the user will look for it. That
// takes every directory from the workspace down to its `.git` (a `.git`
// directory included), each a root of its own that grants nothing more.
// None inside a read-only path, which a root there would open up.
std::vector<fs::path> pinned_dirs(const fs::path& root, const std::vector<NestedRepository>& repositories,
                                  std::vector<fs::path> read_only) {
  const UniquePaths protected_paths(read_only);
  std::vector<fs::path> out;
  UniquePaths pinned(out);
  auto pin = [&](const fs::path& dir) {
    if (!protected_paths.holds_or_covers(dir)) pinned.add(dir);
  };
  for (const auto& repo : repositories) {
    if (repo.form == NestedRepository::Form::link) continue;  // refused whole
    if (repo.form == NestedRepository::Form::directory) pin(repo.dot_git);
    for (fs::path dir = repo.dot_git.parent_path(); dir != root && paths::lexically_within(dir, root);
         dir = dir.parent_path()) {
      pin(dir);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

fs::path process_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
  return fs::path("/tmp");
}

std::optional<fs::path> pointed_gitdir(const fs::path& dir) {
  auto g = git::read_gitfile(dir);
  if (!g) return std::nullopt;
  return canonical_of(*g);
}

std::vector<fs::path> workspace_git_dirs(const fs::path& cwd) {
  const fs::path dot_git = cwd / ".git";
  if (support::entry_is_link(dot_git)) return {};
  // A main repository has no common directory besides its own: a `commondir`
  // found there was put there, and is not followed.
  if (is_dir(dot_git)) {
    auto g = canonical_of(dot_git);
    if (!g || !is_regular(*g / "HEAD")) return {};
    return {*g};
  }
  auto g = pointed_gitdir(cwd);
  if (!g) return {};
  // A linked worktree's git directory names its `.git` file back; a
  // submodule's does not, and stays read-only whole.
  auto back = read_text(*g / "gitdir");
  if (!back) return {};
  auto back_path = canonical_of(*g / trimmed(*back));
  auto own = canonical_of(dot_git);
  if (!back_path || !own || *back_path != *own || !is_regular(*g / "HEAD")) return {};
  std::vector<fs::path> out{*g};
  if (auto common = linked_common_dir(*g)) out.push_back(*common);
  return out;
}

std::vector<WritableRoot> writable_roots(const config_types::SandboxPolicy& policy, const fs::path& cwd,
                                         const fs::path& temp_dir, const std::optional<fs::path>& vesk_home) {
  if (policy.mode != config_types::SandboxMode::workspace_write) return {};
  const std::vector<fs::path> git_dirs = workspace_git_dirs(cwd);
  std::optional<fs::path> home;
  if (vesk_home) home = canonical_of(*vesk_home).value_or(vesk_home->lexically_normal());

  std::vector<fs::path> candidates{cwd, temp_dir, "/tmp"};
  for (const auto& root : policy.writable_roots) candidates.emplace_back(root.str());
  candidates.insert(candidates.end(), git_dirs.begin(), git_dirs.end());

  std::vector<WritableRoot> out;
  std::vector<fs::path> pins;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto root = canonical_of(candidates[i]);
    if (!root) continue;
    // vesk's checkpoints and settings are not a command's to change.
    if (home && paths::lexically_within(*root, *home)) continue;
    bool seen = false;
    for (const auto& entry : out) seen = seen || entry.root == *root;
    if (seen) continue;

    WritableRoot entry{*root, {}};
    for (std::string_view name : kProtectedNames) {
      const fs::path p = *root / name;
      if (support::entry_is_link(p)) entry.protected_links.push_back(p);
      if (path_exists(p) || (i == 0 && name == ".vesk")) entry.read_only_paths.push_back(canonical_of(p).value_or(p));
      if (name == ".git" && is_regular(p)) {
        if (auto pointed = pointed_gitdir(*root)) entry.read_only_paths.push_back(*pointed);
      }
    }
    if (i == 0) {
      const auto nested = nested_repositories(*root);
      Protecting protecting(entry);
      protect_nested(protecting, nested);
      pins = pinned_dirs(*root, nested, entry.read_only_paths);
    }
    std::erase_if(entry.read_only_paths, [&](const fs::path& p) {
      for (const auto& g : git_dirs) {
        if (same_path(p, g)) return true;
      }
      return false;
    });
    Protecting protecting(entry);
    for (const auto& g : git_dirs) {
      if (paths::lexically_within(g, *root)) protect_git_dir(protecting, g);
    }
    out.push_back(std::move(entry));
  }
  protect_included_configs(out);
  std::unordered_set<std::string> roots;
  for (const auto& entry : out) roots.insert(entry.root.string());
  for (auto& dir : pins) {
    if (roots.insert(dir.string()).second) out.push_back(WritableRoot{std::move(dir), {}});
  }
  return out;
}

namespace seatbelt {

std::vector<fs::path> protected_paths(const std::vector<WritableRoot>& roots) {
  std::vector<fs::path> out;
  UniquePaths unique(out);
  for (const auto& root : roots) {
    for (const auto& p : root.read_only_paths) unique.add(p);
  }
  return out;
}

}  // namespace seatbelt

}  // namespace vesk::sandbox
