// Where a confined command may write: the writable roots computed for one
// working directory (the directory itself, the temporary directories, the
// configured roots and the workspace's own git directories), each with the
// paths inside it that stay read-only (.agents, .vesk, other git directories,
// and in every repository of the workspace, nested ones included, whatever
// tells git where its configuration, hooks and objects are, and the files its
// configuration includes). Nothing inside
// vesk's own home is ever a root. Computed afresh for every confined launch.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "config-types/model_selection.hpp"

namespace vesk::sandbox {

struct WritableRoot {
  std::filesystem::path root;  // canonical
  std::vector<std::filesystem::path> read_only_paths;
  // Protected paths below this root that are symbolic links, as they stand
  // (not resolved). A mount can keep a link's target read-only but not the
  // link, which lies in a writable directory and could be replaced: a command
  // is not confined while one is there.
  std::vector<std::filesystem::path> protected_links = {};
  // Protected files that git reads as configuration because a protected
  // configuration includes them (config_includes.hpp): held as files, not
  // directories, while they do not exist.
  std::vector<std::filesystem::path> included_configs = {};

  bool operator==(const WritableRoot&) const = default;
};

// The writable roots of a command run in `cwd` under `policy` (none unless the
// mode is workspace_write). `temp_dir` is the process's temporary directory;
// `vesk_home` is vesk's home, which holds its checkpoint store and settings:
// a candidate root that is it or lies inside it is left out (the mounts show
// the home itself read-only wherever it lies). Every directory from `cwd`
// down to a nested repository (its `.git` directory included) is a root of
// its own, listed after the others: bound onto itself it cannot be moved
// aside.
std::vector<WritableRoot> writable_roots(const config_types::SandboxPolicy& policy, const std::filesystem::path& cwd,
                                         const std::filesystem::path& temp_dir,
                                         const std::optional<std::filesystem::path>& vesk_home);

// The temporary directory: TMPDIR when set and not empty, else /tmp.
std::filesystem::path process_temp_dir();

// The git directory that the `.git` file in `dir` names, read as git reads
// it (git/gitfile.hpp), canonicalised.
std::optional<std::filesystem::path> pointed_gitdir(const std::filesystem::path& dir);

// The workspace's own git directories for `cwd`: its git directory and, for a
// linked worktree, the common one. None for a symbolic link or a foreign
// `.git` file (a submodule checkout). The common directory named by
// `commondir` is taken only for a genuine linked worktree, whose git
// directory is `<common>/worktrees/<name>`: a command could otherwise point
// `commondir` at any repository and have it made writable.
std::vector<std::filesystem::path> workspace_git_dirs(const std::filesystem::path& cwd);

namespace seatbelt {

// Every read-only path of every root, in order, each once.
std::vector<std::filesystem::path> protected_paths(const std::vector<WritableRoot>& roots);

}  // namespace seatbelt

}  // namespace vesk::sandbox
