// The process groups of the attached stdio servers, for a process that must
// end them on its way out without running destructors.
#pragma once

namespace vesk::mcp {

// Kills the process group of every server still attached. Makes
// async-signal-safe calls only, so a signal handler may call it.
void kill_attached_groups() noexcept;

}  // namespace vesk::mcp
