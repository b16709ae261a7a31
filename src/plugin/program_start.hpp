// How vesk starts one of a plugin's programs, a hook command or a stdio MCP
// server, in one place for both: its pinned files are checked again (a
// confined command may have rewritten one since its plugin was found
// trusted, and the person may have trusted it again since), then the
// sandbox places it: as it is, confined, or refused when it must be confined
// and cannot be (sandbox/own_programs.hpp). The hook runner and the MCP
// client call this at every start and put their own words before the reason.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "plugin/file_pins.hpp"
#include "plugin/hook_definitions.hpp"
#include "plugin/resolve.hpp"
#include "plugin/trust.hpp"
#include "sandbox/own_programs.hpp"
#include "support/process.hpp"

namespace vesk::plugin {

// Why it does not start.
struct StartRefused {
  // A pinned file changed and is not trusted as it is now; else the sandbox
  // cannot start what it must confine.
  bool changed = false;
  // "tools/srv.py changed since it was trusted — review it, then `vesk
  // plugin trust p`"; "it must run inside the sandbox, which cannot start it: …"
  std::string reason;
};

struct ReadyProgram {
  sandbox::PlacedProgram placed;
  FilePins checked;  // its pinned files as they were when checked
};

// Where the check and the placement look: the trust store as it is now (none:
// a changed file refuses) and the sandbox's placement (none: as it is).
struct StartChecks {
  std::shared_ptr<TrustFile> trust = {};
  std::shared_ptr<const sandbox::OwnPrograms> programs = {};
};

std::expected<ReadyProgram, StartRefused> ready_to_start(const ResolvedHook& hook, support::ProcessSpec spec,
                                                         const StartChecks& checks);
std::expected<ReadyProgram, StartRefused> ready_to_start(const ResolvedMcpServer& server, support::ProcessSpec spec,
                                                         const StartChecks& checks);

}  // namespace vesk::plugin
