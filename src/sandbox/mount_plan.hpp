// The mounts that confine one command, in the order bwrap makes them, and
// what the launcher around bwrap holds and watches for the run.
//
// One list, outer paths first (a later mount hides what an earlier one put
// below it): at equal depth the read-write binds come before the read-only
// ones, so a protected path is never hidden by a writable root bound after
// it, and a writable root inside a read-only path stays writable with its own
// protected parts read-only again below it. vesk's home is a read-only view:
// a tmpfs holding each of its entries bound read-only, the secret files left
// out, so nothing under it is writable wherever it lies and a secret that
// appears there later never shows. A secret kept elsewhere through a link is
// left out of a view of its own directory in the same way.
//
// A read-only mount sits on a directory entry; replaced from outside, the
// entry takes the mount with it and the command would see the new file
// through its writable parent. The launcher watches such entries and ends the
// run when one changes (placeholder_guard.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config-types/model_selection.hpp"
#include "sandbox/placeholder_guard.hpp"
#include "sandbox/sandbox_error.hpp"
#include "sandbox/writable_roots.hpp"

namespace vesk::sandbox {

struct MountPlan {
  // bwrap's mount arguments, after the read-only root, /dev and /proc.
  std::vector<std::string> mounts;
  // Binds made after bwrap's, in the sandbox's namespace by the launcher's mount
  // stage (mount_stage.hpp), as `--bind`/`--ro-bind` pairs: bwrap takes at
  // most 9,000 arguments and spends time growing with the square of its
  // mounts, and a workspace of thousands of repositories protects tens of
  // thousands of paths. Empty for a plan of few mounts.
  std::vector<std::string> late_mounts;
  // Protected paths not there yet: the launcher holds a placeholder.
  std::vector<HoldRequest> holds;
  // Mounted entries whose replacement from outside ends the run: the
  // read-only ones and the writable roots inside other writable roots.
  std::vector<std::filesystem::path> watches;
};

// `roots` as Sandbox::writable_roots gives them for `cwd` (none in
// read_only). Refused when a protected path is a symbolic link: a mount keeps
// its target, not the link, and the link lies where the command may write.
// Refused too when a secret kept elsewhere lies where no view can hide it
// (where the command may write, say): the refusal names the link.
std::expected<MountPlan, SandboxError> plan_mounts(config_types::SandboxMode mode,
                                                   const std::vector<WritableRoot>& roots,
                                                   const std::optional<std::filesystem::path>& vesk_home,
                                                   const std::filesystem::path& cwd);

}  // namespace vesk::sandbox
