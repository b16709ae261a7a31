// Where one of vesk's own programs (a hook, a stdio MCP server) would run if
// it started now, and what made it so, for the listings that say so before
// it runs: `vesk mcp list`, `vesk plugin show`, the trust prompts and the
// interface's server picker. The decision and its reason are OwnPrograms';
// this says them, so the person can see which word of their entry named a
// writable place.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "sandbox/own_programs.hpp"
#include "sandbox/sandbox.hpp"
#include "support/process.hpp"

namespace vesk::sandbox {

struct Placement {
  bool confined = false;
  bool network = true;  // whether what it runs in lets it use the network
  // When confined: what made it so ("it is defined by the project", "its
  // command line names /w/srv.py, which lies in this session's writable
  // root /w").
  std::string because = {};
  friend bool operator==(const Placement&, const Placement&) = default;
};

class ProgramPlacement {
 public:
  // `programs` decides, under the session's sandbox as it is now.
  ProgramPlacement(std::shared_ptr<const SandboxSwitch> sandbox, std::shared_ptr<const OwnPrograms> programs)
      : sandbox_(std::move(sandbox)), programs_(std::move(programs)) {}

  // Where `spec`, started as `origin` says, would run now.
  Placement of(const support::ProcessSpec& spec, const ProgramOrigin& origin) const;

 private:
  std::shared_ptr<const SandboxSwitch> sandbox_;
  std::shared_ptr<const OwnPrograms> programs_;
};

// "runs as you, with the network", "runs in the sandbox, without the
// network: <because>". Paths and words in it are as they were written:
// the caller escapes the whole for its terminal.
std::string placement_text(const Placement& placement);

}  // namespace vesk::sandbox
