// Where a `.git` file (a linked worktree's, a submodule's) sends git, and
// where a git directory's `commondir` sends it on, read as git reads them.
// Whoever follows a repository to its git directory (the checkpoint's search
// for special files, the walk's excludes, the sandbox's protected paths)
// reads these files here, so that none follows a file git would refuse or
// reads a path otherwise than git.
//
//   gitdir_in_gitfile("gitdir: ../main/.git/worktrees/w\n") == "../main/.git/worktrees/w"
//   gitdir_in_gitfile("gitdir:../x\n") == std::nullopt  // git: "invalid gitfile format"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::git {

// git reads no `.git` file larger than this.
inline constexpr std::size_t kMostGitfileBytes = std::size_t{1} << 20;

// The path a `.git` file's text names, as written: relative to the file's
// directory unless absolute. git reads the text only when it starts with
// "gitdir: " exactly; the path is the rest, without the CRs and LFs at its
// end and up to a NUL, whatever blanks or further lines it holds. None
// where git refuses the text.
std::optional<std::string> gitdir_in_gitfile(std::string_view text);

// The path a `commondir` file's text names, as written: relative to its git
// directory unless absolute, and empty for that directory itself. Its whole
// text, without the CRs and LFs at its end and up to a NUL. None for an
// empty file, which git refuses.
std::optional<std::string> commondir_in_text(std::string_view text);

// The git directory that the `.git` file in `dir` names, resolved against
// `dir` (not made canonical). The file is opened relative to `dir_fd` when
// that is a descriptor (a walk's open directory), else by its whole path,
// following a link as git does. None when git would not read it: no regular
// file (a FIFO there never blocks), over kMostGitfileBytes, unreadable, or
// refused by gitdir_in_gitfile.
std::optional<std::string> read_gitfile(const std::string& dir, int dir_fd = -1);

// The common directory that the `commondir` of the git directory `git_dir`
// names (a linked worktree's is its main repository's git directory),
// resolved against `git_dir`. None when there is none that git reads (no
// regular file, unreadable, empty, or larger than a path can be): `git_dir`
// is then its own common directory, or git refuses it.
std::optional<std::string> read_commondir(const std::string& git_dir);

}  // namespace vesk::git
