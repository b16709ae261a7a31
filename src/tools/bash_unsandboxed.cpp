/*
 * Implements the unsandboxed shell tool by wrapping a `bash::Bash` that runs over a full-access
 * sandbox. The argument record holds a command, a justification and an optional timeout, and its
 * JSON reader enforces that shape. Both `capabilities` and `call_approval` report OutsideSandbox
 * approval. `run` then hands only the command and timeout to the inner bash as a foreground run.
 */
#include "tools/bash_unsandboxed.hpp"

#include "support/json_reader.hpp"

namespace vesk::tools::escalate {

namespace {

namespace json = vesk::support::json;

// Builds the policy for the inner bash: full-access mode with bash auto-approved. The second
// argument to `create` is passed as `std::nullopt`.
sandbox::SandboxPtr unconfined(sandbox::LaunchSettings settings) {
  sandbox::SandboxPolicy policy;
  policy.mode = sandbox::SandboxMode::danger_full_access;
  policy.auto_approve_bash = true;
  policy.network_access = false;
  // danger_full_access is never checked, so this cannot fail.
  return *sandbox::Sandbox::create(std::move(policy), std::nullopt, std::move(settings));
}

}  // namespace

tool::ArgsSchema BashUnsandboxedArgs::schema() {
  return {.title = "BashUnsandboxedArgs",
          .properties = {
              tool::text_property("command", "Shell command line, run from the workspace root with no sandbox."),
              tool::text_property("justification",
                                  "Why this cannot run in the sandbox, for the reviewer deciding — what it needs (the "
                                  "network, a path outside the workspace, `.git`) and why."),
              tool::timeout_property("Wall-clock budget in milliseconds, as for `bash`."),
          }};
}

json::Read<void> read_json(const json::Node& node, BashUnsandboxedArgs& out) {
  // A record missing `command` or `justification` fails to read, while an absent `timeout_ms`
  // leaves the optional empty.
  return json::read_record(node, tool::args_shape("struct BashUnsandboxedArgs"),
                           {json::required("command", out.command), json::required("justification", out.justification),
                            json::optional("timeout_ms", out.timeout_ms)});
}

// The inner bash gets no background registry (nullptr), which fits `run` always asking for a
// foreground run.
BashUnsandboxed::BashUnsandboxed(sandbox::LaunchSettings settings) : inner_(unconfined(std::move(settings)), nullptr) {}

std::string BashUnsandboxed::description(const tool::ListToolsContext&) const {
  return "Run a shell command outside the sandbox. Every call is reviewed by the guardian in Auto mode, otherwise by "
         "a person, with your justification, so use it only after `bash` failed because of the sandbox — the "
         "command needs the network or must write outside the workspace — and say which. Never use it to avoid "
         "trying `bash` first.";
}

tool::ToolCapabilities BashUnsandboxed::capabilities() const {
  return {.timeout_ms = bash::kCeilingMs,
          .read_only = false,
          .approval = tool::ApprovalRequirement::OutsideSandbox,
          .kind = tool::ToolKind::Execute,
          .waits_for_snapshot = true};
}

// Ignores both the root and the arguments, so no command is exempt from approval.
tool::ApprovalRequirement BashUnsandboxed::call_approval(const paths::AbsPath&, const BashUnsandboxedArgs&) const {
  return tool::ApprovalRequirement::OutsideSandbox;
}

tool::ToolResultOf<bash::BashOutput> BashUnsandboxed::run(BashUnsandboxedArgs args, tool::ToolCallContext ctx) const {
  // The justification stops here and is not forwarded. `background` is fixed to false.
  bash::BashArgs inner{.command = std::move(args.command), .timeout_ms = args.timeout_ms, .background = false};
  return inner_.run(std::move(inner), std::move(ctx));
}

}  // namespace vesk::tools::escalate
