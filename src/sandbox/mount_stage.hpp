// The launcher's mount stage: the binds a plan leaves after bwrap's
// (mount_plan.hpp), `--bind P P` and `--ro-bind P P` in order, made while
// bwrap's init waits on its block descriptor with every mount of bwrap's
// made and nothing of the command started. A child of the launcher joins the
// sandbox's mount namespace, and the user namespace that owns it, from
// outside, and makes each bind without following a link anywhere on the way
// (a path swapped for a link meanwhile refuses the run); each is nosuid and
// nodev, as bwrap's are, and a read-only one is read-only all the way down.
//
// From outside, because the sandbox holds no right to mount: bwrap, started
// by an ordinary user, moves its init into a second user namespace once
// /dev is set up, which owns no mount namespace; and the command keeps none
// of the capabilities bwrap drops, nor its no_new_privs and seccomp filter,
// which bwrap sets as ever. Nothing of the sandbox runs while the stage does.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

namespace vesk::sandbox {

struct StageOutcome {
  enum class Kind {
    made,           // every bind is in place
    failed,         // `why` says what could not be bound; the command must not start
    sandbox_ended,  // bwrap or its init ended first (and says why, if it can)
  };
  Kind kind;
  std::string why;
};

// Makes the binds `words` in the mount namespace of bwrap's init `init`
// (`init_fd` its pidfd), while `bwrap_fd` (bwrap's pidfd) and `init_fd` stay
// unreadable; the stage ends at once when either ends.
StageOutcome run_mount_stage(pid_t init, int init_fd, int bwrap_fd, std::span<const std::string> words);

}  // namespace vesk::sandbox
