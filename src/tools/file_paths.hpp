// The path routines every built-in file tool shares: resolving a path text
// from the model against the workspace root (optionally confined to it), the
// form in which a path is shown back to the model, the approval a write needs,
// and the 64 KiB cap on long tool texts. Namespace `files` holds these and
// the other routines the file tools share (beneath.hpp, replace_file.hpp,
// sibling_file.hpp, file_io.hpp).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "paths/abs_path.hpp"
#include "paths/protected_names.hpp"
#include "tool/error.hpp"
#include "tool/types.hpp"

namespace vesk::tools::files {

// The cap on tool texts, in bytes of UTF-8.
inline constexpr std::size_t kCapBytes = 65536;

// The directory names whose contents a write never skips a person for.
using paths::kProtectedNames;

// Resolves `path` against `root` lexically ("." dropped, ".." taking away the
// component before it; symbolic links are not looked at). An absolute text is
// taken as it is. With `confine`, a result outside the root is Denied:
// "{} resolves outside the workspace root {}". A text holding a NUL byte is
// refused as "bad_path", since the system would silently cut it there.
std::expected<paths::AbsPath, tool::ToolError> resolve_in(const paths::AbsPath& root, std::string_view path,
                                                          bool confine);

// The denial of a path that leaves the workspace.
tool::ToolError outside_workspace(std::string_view path, const paths::AbsPath& root);

// `path` relative to `root` ("." for the root itself), or its absolute text
// when it is not under the root.
std::string display(const paths::AbsPath& root, const paths::AbsPath& path);

// Whether one path component is one of kProtectedNames (bytes, case-sensitive).
bool is_protected_name(std::string_view component);

// Whether any component of a relative path is one of kProtectedNames.
bool has_protected_component(std::string_view relative);

// The approval a write to `path` (as the model gave it) needs:
//   NeedsPerson  when the path, or the place a write would really land once
//                symbolic links are followed, lies in a protected directory
//                (.git, .agents, .vesk at any depth) — no policy may wave it through;
//   AutoAllowed  when it lies inside the workspace, also once links are followed;
//   ByPolicy     otherwise (outside the workspace, unresolvable root, ...).
// Never fails; touches the file system only to follow links.
tool::ApprovalRequirement write_approval(const paths::AbsPath& root, std::string_view path);

// The approval of a write that touches all of `paths`: NeedsPerson when any
// needs it, AutoAllowed when all are, else ByPolicy (also for no paths).
tool::ApprovalRequirement write_approval_all(const paths::AbsPath& root, std::span<const std::string> paths);

// Whether `path`'s nearest existing ancestor (itself included), with symbolic
// links resolved, lies inside `canonical_root`. Every file-system error is false.
bool really_inside(const paths::AbsPath& canonical_root, const paths::AbsPath& path);

struct Capped {
  std::string text;
  bool truncated = false;
};

// `text` unchanged when it has at most 65536 bytes; otherwise cut at the last
// character boundary at or below that, followed by "\n… " and `note`.
Capped cap(std::string text, std::string_view note);

}  // namespace vesk::tools::files
