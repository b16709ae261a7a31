// write_file: the built-in tool that creates a file or replaces its whole
// contents, inside the workspace only, creating missing parent directories and
// reporting a line diff against the text it replaced. It never writes outside
// the workspace through a symbolic link, nor into a protected directory
// (.git, .agents, .vesk) that its path does not name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "tool/dynamic.hpp"
#include "tools/line_diff.hpp"
#include "tools/write_allowance.hpp"

namespace vesk::tools::write_file {

struct WriteFileArgs {
  std::string path;
  std::string content;

  static tool::ArgsSchema schema();
};

vesk::support::json::Read<void> read_json(const vesk::support::json::Node& node, WriteFileArgs& out);

struct WriteFileOutput {
  std::string path;  // display form
  std::uint64_t bytes = 0;
  bool created = false;
  // Against the previous text; none when there was none readable as UTF-8.
  std::optional<LineDiff> diff;

  std::vector<protocol::ContentBlock> render() const;
};

void write_json(vesk::support::json::Writer& w, const WriteFileOutput& out);

class WriteFile {
 public:
  using Args = WriteFileArgs;
  using Output = WriteFileOutput;
  static constexpr std::string_view kId = "write_file";

  WriteFile() = default;
  // `allowance` names the one file outside the workspace it may write.
  explicit WriteFile(std::shared_ptr<const WriteAllowance> allowance) : allowance_(std::move(allowance)) {}

  std::string description(const tool::ListToolsContext& ctx) const;
  tool::ToolCapabilities capabilities() const;
  tool::ApprovalRequirement call_approval(const paths::AbsPath& workspace_root, const WriteFileArgs& args) const;
  tool::ToolResultOf<WriteFileOutput> run(WriteFileArgs args, tool::ToolCallContext ctx) const;

 private:
  std::shared_ptr<const WriteAllowance> allowance_;
};

}  // namespace vesk::tools::write_file
