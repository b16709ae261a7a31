// The commit a nested repository's HEAD names, read from its git directory
// without git, so that a snapshot beside nested repositories needs no
// `git add` to learn them. Read only where the git directory is of the
// plainest kind, where no reading of it could differ from git's: anything
// else is left to git. Internal to the component.
#pragma once

#include <optional>
#include <string>

namespace vesk::checkpoint::detail {

// The commit (40 lower-case hex digits) that HEAD names in the git directory
// `git_dir`: detached at it, or on a branch whose loose or packed ref holds
// it. None where only git can tell: a directory git might not take for a
// repository, a common directory elsewhere (a linked worktree), a
// configuration that sets extensions, includes others or names a format
// version git may refuse, a link or symbolic ref on the way, an id of
// another length or spelling, or any text not exactly as git writes it.
std::optional<std::string> commit_read_from_head(const std::string& git_dir);

}  // namespace vesk::checkpoint::detail
