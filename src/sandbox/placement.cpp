/*
 * Turns OwnPrograms' decision for a program into a Placement, and a Placement into the line the
 * listings show.
 */
#include "sandbox/placement.hpp"

#include <fmt/format.h>

namespace vesk::sandbox {

Placement ProgramPlacement::of(const support::ProcessSpec& spec, const ProgramOrigin& origin) const {
  const auto why = programs_->confinement(spec, origin);
  // No reason to confine means it runs as the user, so the network is reported as on.
  if (!why) return Placement{false, true, {}};
  return Placement{true, sandbox_->current()->network_allowed(), why->reason()};
}

std::string placement_text(const Placement& placement) {
  if (!placement.confined) return "runs as you, with the network";
  std::string text = fmt::format("runs in the sandbox, {} the network", placement.network ? "with" : "without");
  if (!placement.because.empty()) text += ": " + placement.because;
  return text;
}

}  // namespace vesk::sandbox
