/*
 * Builds SandboxError values with only the fields their kind uses, and renders each kind as one
 * message line; any kind other than Unconfinable and Unavailable is worded as an ExceedsCeiling
 * message.
 */
#include "sandbox/sandbox_error.hpp"

#include <fmt/format.h>

namespace vesk::sandbox {

SandboxError SandboxError::unavailable(std::string mode, std::string reason) {
  return {Kind::Unavailable, std::move(mode), std::move(reason), {}};
}

SandboxError SandboxError::exceeds_ceiling(std::string requested, std::string ceiling) {
  return {Kind::ExceedsCeiling, std::move(requested), {}, std::move(ceiling)};
}

SandboxError SandboxError::unconfinable(std::string mode, std::string reason) {
  return {Kind::Unconfinable, std::move(mode), std::move(reason), {}};
}

std::string SandboxError::message() const {
  if (kind == Kind::Unconfinable) return fmt::format("cannot confine the command: {}", reason);
  if (kind == Kind::Unavailable) {
    // Example: mode read_only with reason "/nonexistent/bwrap is missing" reads sandbox_mode =
    // "read_only" cannot be enforced here: /nonexistent/bwrap is missing, followed by the hint.
    return fmt::format(
        "sandbox_mode = \"{}\" cannot be enforced here: {}. Set sandbox_mode = \"danger_full_access\" in "
        "$VESK_HOME/config.toml to run commands unconfined",
        mode, reason);
  }
  return fmt::format("sandbox_mode \"{}\" is looser than the configured \"{}\", which a session may narrow but not "
                     "widen",
                     mode, ceiling);
}

}  // namespace vesk::sandbox
