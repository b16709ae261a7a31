// bash_unsandboxed: runs one shell command outside the sandbox, for a command
// that failed under `bash` because of it. Every call needs approval (a person,
// or the guardian under the auto policy), which reads the model's
// justification; the body is bash's foreground run with no confinement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/bash.hpp"

namespace vesk::tools::escalate {

struct BashUnsandboxedArgs {
  std::string command;
  std::string justification;
  std::optional<std::uint64_t> timeout_ms;

  static tool::ArgsSchema schema();
};

vesk::support::json::Read<void> read_json(const vesk::support::json::Node& node, BashUnsandboxedArgs& out);

class BashUnsandboxed {
 public:
  using Args = BashUnsandboxedArgs;
  using Output = bash::BashOutput;
  static constexpr std::string_view kId = "bash_unsandboxed";

  // Holds a bash of its own over an unconfined sandbox, with no background
  // registry. `settings` carry the variables withheld from commands.
  explicit BashUnsandboxed(sandbox::LaunchSettings settings = {});

  std::string description(const tool::ListToolsContext& ctx) const;
  tool::ToolCapabilities capabilities() const;
  tool::ApprovalRequirement call_approval(const paths::AbsPath& root, const BashUnsandboxedArgs& args) const;
  tool::ToolResultOf<bash::BashOutput> run(BashUnsandboxedArgs args, tool::ToolCallContext ctx) const;

 private:
  bash::Bash inner_;
};

}  // namespace vesk::tools::escalate
