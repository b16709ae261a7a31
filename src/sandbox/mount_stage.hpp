// The launcher's mount stage: what bwrap runs, inside the sandbox, when a
// plan has more mounts than bwrap should make (mount_plan.hpp):
//   <launcher> __vesk-sandbox --mount-stage --args-fd N -- <command>…
// where the file N holds `--ready-fd R --go-fd G --seccomp F` and the binds
// (`--bind P P`, `--ro-bind P P`) in order. It makes each bind without
// following a link anywhere on the way (a path swapped for a link meanwhile
// refuses the run), tells the launcher outside on R that all are made, waits
// for its word on G (the launcher first looks that nothing watched changed),
// then drops every capability bwrap left it for the mounts, loads the seccomp
// filter from F and runs the command. Each bind is nosuid and nodev, as
// bwrap's are, and a read-only one is read-only all the way down.
#pragma once

#include <span>
#include <string>

namespace vesk::sandbox {

// The option that starts the stage, first after `__vesk-sandbox`.
inline constexpr std::string_view kMountStageWord = "--mount-stage";

// The capabilities bwrap leaves the stage: to mount, and to drop them all.
inline constexpr std::string_view kMountStageCapabilities[] = {"CAP_SYS_ADMIN", "CAP_SETPCAP"};

// `args` follow `--mount-stage`, their file already read in. Never returns
// on success; otherwise the failure's text.
std::string run_mount_stage(std::span<const std::string> args);

}  // namespace vesk::sandbox
