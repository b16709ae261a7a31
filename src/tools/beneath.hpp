// Opening files beneath the workspace root, so that a writing tool never
// reaches outside it through a symbolic link. The path is walked one
// component at a time from an open descriptor of the canonical root, never
// following a link implicitly: a link is read and its target walked in turn,
// and a target that climbs above the root, or is absolute and not inside the
// canonical root, is refused. A protected directory (.git, .agents, .vesk at
// any depth) is entered only where the path names it, so neither a link nor a
// swap made between approval and write leads a write into one. Every step
// judges the entry it opens, and the writer then acts on the directory
// descriptor the walk hands on (openat, renameat, unlinkat), never on a path,
// so what was judged is what is written. write_file, edit and apply_patch use
// these.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "paths/abs_path.hpp"
#include "support/unique_fd.hpp"
#include "tool/error.hpp"

namespace vesk::tools::files {

// Sole owner of one file descriptor, closed on destruction.
using OwnedFd = support::UniqueFd;

struct BeneathError {
  enum class Kind { Escapes, Os, Protected };
  Kind kind = Kind::Os;
  int error = 0;  // errno for Os
  // For Protected: the protected directory the walk would have entered,
  // relative to the canonical root ("sub/.git").
  std::string where = {};

  // The system's text for Os, "resolves outside the workspace root" for
  // Escapes, "resolves into the protected path {where}" for Protected.
  std::string message() const;
  bool escapes() const noexcept { return kind == Kind::Escapes; }
  bool enters_protected() const noexcept { return kind == Kind::Protected; }
};

// Where a path really lands: the directory holding it, opened beneath the
// root (O_PATH), and the name inside that directory. The name is not a
// symbolic link when it exists (with follow_final), and may not exist.
struct BeneathTarget {
  OwnedFd dir;
  std::string name;  // empty when the path is the root itself
  // The real location relative to the canonical root ("" for the root).
  std::string relative;
};

struct BeneathOptions {
  // Create missing directories on the way (mode 0777 less the umask).
  bool create_parents = false;
  // Follow a symbolic link in the last component (a write through a link);
  // false locates the link itself (to replace or remove it).
  bool follow_final = true;
};

// Locates `path`, which must lie lexically under `root` (resolve_in with
// confinement), beneath the canonical root. Protected when the real location
// lies in a protected directory that `path` does not name at that place: a
// path that names one needs a person's approval, and the write then lands
// only where that person saw it.
std::expected<BeneathTarget, BeneathError> locate_beneath(const paths::AbsPath& root, const paths::AbsPath& path,
                                                          BeneathOptions options = {});

// Opens `path` beneath the root with `flags` (O_NOFOLLOW and O_CLOEXEC are
// added); `mode` applies when O_CREAT creates the file.
std::expected<OwnedFd, BeneathError> open_beneath(const paths::AbsPath& root, const paths::AbsPath& path, int flags,
                                                  mode_t mode = 0666, BeneathOptions options = {});

// Where a write to `relative` (below the canonical root, lexically normal)
// would land, relative to the canonical root, without creating or opening
// anything; missing directories are taken as written. Escapes when a link
// leads out; Protected as for locate_beneath; Os for other failures.
std::expected<std::string, BeneathError> real_target(const paths::AbsPath& canonical_root, std::string_view relative);

// The denial of a path whose real location lies in the protected directory
// `where`: "{path} resolves into the protected path {where}".
tool::ToolError protected_denial(std::string_view path, std::string_view where);

// The tool error for a failed beneath-open: Denied with the outside-the-
// workspace reason for an escape (`path_text` as the model gave it), Denied
// by protected_denial for a protected directory, else Custom `kind` with
// "{display}: {system text}".
tool::ToolError beneath_failure(const BeneathError& error, std::string_view path_text, const paths::AbsPath& root,
                                std::string_view kind, std::string_view display);

}  // namespace vesk::tools::files
