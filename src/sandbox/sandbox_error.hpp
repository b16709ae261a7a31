// SandboxError: why a sandbox mode could not be put in force — the machine
// cannot enforce it, or it is looser than the configured ceiling. The
// composition root and the session's mode switch report it.
#pragma once

#include <string>

namespace vesk::sandbox {

struct SandboxError {
  enum class Kind { Unavailable, ExceedsCeiling };
  Kind kind = Kind::Unavailable;
  std::string mode;     // the requested mode's name
  std::string reason;   // Unavailable: why it cannot be enforced
  std::string ceiling;  // ExceedsCeiling: the configured mode's name

  static SandboxError unavailable(std::string mode, std::string reason);
  static SandboxError exceeds_ceiling(std::string requested, std::string ceiling);

  std::string message() const;

  bool operator==(const SandboxError&) const = default;
};

}  // namespace vesk::sandbox
