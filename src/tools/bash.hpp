// bash: the built-in tool through which the model runs a shell command line
// from the workspace root, confined by the session's sandbox — in the
// foreground under a wall-clock budget, or handed to the background task
// registry. bash_unsandboxed reuses its foreground run with an unconfined
// sandbox.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sandbox/launcher.hpp"
#include "sandbox/sandbox.hpp"
#include "support/json_fwd.hpp"
#include "tool/background_tasks.hpp"
#include "tool/dynamic.hpp"

namespace vesk::tools::bash {

inline constexpr std::uint64_t kDefaultBudgetMs = 120000;
inline constexpr std::uint64_t kCeilingMs = 600000;

// The registry a background command is handed to.
using tool::BackgroundRefusal;
using tool::BackgroundTasks;

struct BashArgs {
  std::string command;
  std::optional<std::uint64_t> timeout_ms;
  bool background = false;

  static tool::ArgsSchema schema();
};

vesk::support::json::Read<void> read_json(const vesk::support::json::Node& node, BashArgs& out);

struct BashOutput {
  struct Background {
    std::string task_id;
    bool operator==(const Background&) const = default;
  };
  struct Completed {
    std::int32_t exit_code = 0;
    std::string output;
    bool truncated = false;
    bool operator==(const Completed&) const = default;
  };
  std::variant<Background, Completed> value;

  std::vector<protocol::ContentBlock> render() const;
  bool operator==(const BashOutput&) const = default;
};

void write_json(vesk::support::json::Writer& w, const BashOutput& out);

class Bash {
 public:
  using Args = BashArgs;
  using Output = BashOutput;
  static constexpr std::string_view kId = "bash";

  Bash(sandbox::SandboxPtr sandbox, std::shared_ptr<BackgroundTasks> tasks)
      : sandbox_(std::move(sandbox)), tasks_(std::move(tasks)) {}

  std::string description(const tool::ListToolsContext& ctx) const;
  tool::ToolCapabilities capabilities() const;
  tool::ApprovalRequirement call_approval(const paths::AbsPath& root, const BashArgs& args) const;
  tool::ToolResultOf<BashOutput> run(BashArgs args, tool::ToolCallContext ctx) const;

  const sandbox::SandboxPtr& sandbox() const { return sandbox_; }

 private:
  sandbox::SandboxPtr sandbox_;
  std::shared_ptr<BackgroundTasks> tasks_;
};

// The foreground run shared with bash_unsandboxed: `command` through
// `sandbox`, budget min(timeout_ms or 2 min, the context's limit or 10 min).
tool::ToolResultOf<BashOutput> run_foreground(const sandbox::Sandbox& sandbox, const std::string& command,
                                              std::optional<std::uint64_t> timeout_ms,
                                              const tool::ToolCallContext& ctx);

// What the sandbox told of the run (`told`: why it was stopped, what changed
// meanwhile in the protected files), then standard output, then standard
// error after a line end when needed, decoded with replacement and capped
// with "output truncated", which always comes last. The sandbox's word comes
// first so that a cut never takes it.
BashOutput::Completed combine_output(std::string_view out, std::string_view err, std::int32_t exit_code,
                                     std::string_view told = {});

using sandbox::printable_report;

}  // namespace vesk::tools::bash
