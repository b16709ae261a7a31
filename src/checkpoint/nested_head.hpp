// What a nested repository's HEAD gives a snapshot, read from its git
// directory without git: whether it names a commit the store can record at
// all, and that commit itself where the git directory is of the plainest
// kind, so that a snapshot beside nested repositories needs no `git add` to
// learn them. The one reader of a nested repository's HEAD; the look at the
// tree calls it for each nested repository it meets. Internal to the
// component.
#pragma once

#include <cstddef>
#include <string>

namespace vesk::checkpoint::detail {

struct NestedHead {
  enum class Kind {
    commit,       // `commit` holds it, read here
    left_to_git,  // a commit, or what may be one, that only git can read
    no_commit,    // none yet: git refuses the whole staging for it
    other_kind,   // of another kind than the store's (SHA-256 beside SHA-1): git cannot record it either
  };
  Kind kind = Kind::left_to_git;
  std::string commit;  // 40 lower-case hex digits, for Kind::commit
};

// What HEAD names in the git directory `git_dir`, for a store whose object
// names have `store_id_length` hex digits (0: a store whose kind is left to
// git, where no commit is judged to be of another kind).
//
// no_commit and other_kind are judged as git's staging judges them, from a
// HEAD detached at an id or on a branch that has one, loose or packed, in
// the git directory or its common directory; a HEAD that cannot be read is
// not known to name nothing, and is left to git.
//
// The commit is read only where no reading of it could differ from git's,
// and left to git otherwise: a directory git might not take for a repository,
// a common directory elsewhere (a linked worktree), a configuration that
// sets extensions, includes others or names a format version git may refuse,
// a link or symbolic ref on the way, an id of another length or spelling, or
// any text not exactly as git writes it.
NestedHead read_nested_head(const std::string& git_dir, std::size_t store_id_length);

}  // namespace vesk::checkpoint::detail
