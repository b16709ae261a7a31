// grep: the built-in tool through which the model searches file contents
// with a regular expression, skipping ignored, hidden, binary and very large
// files. Read-only, offered in every sandbox mode, and allowed to search
// outside the workspace, but never process, kernel or device files
// (support/kernel_files.hpp). The search itself is grep_search.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "tool/dynamic.hpp"

namespace vesk::tools::grep {

struct GrepArgs {
  std::string pattern;
  std::optional<std::string> path;  // none: the workspace root
  std::optional<std::string> glob;  // none: no restriction

  static tool::ArgsSchema schema();
};

vesk::support::json::Read<void> read_json(const vesk::support::json::Node& node, GrepArgs& out);

struct GrepOutput {
  std::string pattern;
  std::vector<std::string> hits;  // "path:line:text"
  bool truncated = false;

  std::vector<protocol::ContentBlock> render() const;
};

void write_json(vesk::support::json::Writer& w, const GrepOutput& out);

class Grep {
 public:
  using Args = GrepArgs;
  using Output = GrepOutput;
  static constexpr std::string_view kId = "grep";

  std::string description(const tool::ListToolsContext& ctx) const;
  tool::ToolCapabilities capabilities() const;
  tool::ApprovalRequirement call_approval(const paths::AbsPath&, const GrepArgs&) const {
    return tool::ApprovalRequirement::ByPolicy;
  }
  tool::ToolResultOf<GrepOutput> run(GrepArgs args, tool::ToolCallContext ctx) const;
};

}  // namespace vesk::tools::grep
