// Inside the directory walk: the ignore files in force in one directory,
// linked to those of its parent, and the decision for one entry. Only
// dir_walk.cpp and its tests include this.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "walk/ignore_rules.hpp"

namespace vesk::walk::walk_detail {

// Which of the files that matter a directory holds, as its listing showed.
struct IgnoreFilesPresent {
  bool dot_ignore = false;
  bool gitignore = false;
  bool git = false;  // ".git", a directory or (worktrees, submodules) a file
};

struct IgnoreDir {
  std::shared_ptr<const IgnoreDir> parent;
  // Absolute, without a trailing '/': "" stands for "/", so that an entry's
  // path is always dir + "/" + name.
  std::string dir;
  IgnoreRules dot_ignore;
  IgnoreRules gitignore;
  IgnoreRules git_exclude;  // info/exclude of the repository rooted here
  bool has_git = false;
  // The nearest directory, this one or above, that holds ".git".
  const IgnoreDir* repo_root = nullptr;
  bool rules_here_or_above = false;
};

// Reads the ignore files of `dir` (absolute, "" for "/"). `dir_fd` is an open
// descriptor of it, or -1 to go by path. Files that cannot be read or rules
// that do not compile are described in `errors` as (path, message) and
// otherwise skipped. Returns `parent` itself when the directory holds
// nothing that changes the decision.
// `read_exclude`: whether a repository's info/exclude counts; ".git" still
// marks the repository's root either way.
std::shared_ptr<const IgnoreDir> enter_dir(std::shared_ptr<const IgnoreDir> parent, std::string dir, int dir_fd,
                                           const IgnoreFilesPresent& present,
                                           std::vector<std::pair<std::string, std::string>>& errors,
                                           bool read_exclude = true);

// What `dir` holds, found by path: for the ancestors of a walk's root.
IgnoreFilesPresent probe_dir(const std::string& dir);

// The rules of one ignore file found by path (the global excludes file);
// empty when it is missing.
IgnoreRules read_ignore_file(const std::string& path, std::vector<std::pair<std::string, std::string>>& errors);

struct IgnoreContext {
  bool require_git = false;
  const IgnoreRules* global = nullptr;  // the global excludes file, if any
  std::string_view walk_root;           // global rules are relative to it outside a repository
};

// The decision for the entry at `path` (dir + "/" + name of some directory
// at or below `node`), as the walk convention has it: the deepest .ignore
// match first, then the deepest .gitignore match (none above the enclosing
// repository's root), then info/exclude, then the global excludes file.
// `node` is null where no directory up to the root holds ignore files.
IgnoreMatch match_ignore(const IgnoreDir* node, std::string_view path, bool is_dir, const IgnoreContext& context);

}  // namespace vesk::walk::walk_detail
