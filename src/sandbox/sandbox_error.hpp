// SandboxError: why a sandbox mode could not be put in force — the machine
// cannot enforce it, or it is looser than the configured ceiling — or why one
// command cannot be confined as the mode asks. The composition root and the
// session's mode switch report the first two, the command launchers the last.
#pragma once

#include <string>

namespace vesk::sandbox {

struct SandboxError {
  enum class Kind { Unavailable, ExceedsCeiling, Unconfinable };
  Kind kind = Kind::Unavailable;
  std::string mode;     // the requested mode's name
  std::string reason;   // Unavailable, Unconfinable: why it cannot be enforced
  std::string ceiling;  // ExceedsCeiling: the configured mode's name

  static SandboxError unavailable(std::string mode, std::string reason);
  static SandboxError exceeds_ceiling(std::string requested, std::string ceiling);
  // One command that this mode cannot confine; it is refused, never run looser.
  static SandboxError unconfinable(std::string mode, std::string reason);

  std::string message() const;

  bool operator==(const SandboxError&) const = default;
};

}  // namespace vesk::sandbox
