// edit: the built-in tool that replaces an exact piece of an existing file's
// text, once (the piece must occur exactly once) or everywhere with
// `replace_all`. Confined to the workspace, never writing through a symbolic
// link that leads out of it or into a protected directory its path does not
// name; reports the line diff of the change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_fwd.hpp"
#include "tool/dynamic.hpp"
#include "tools/line_diff.hpp"

namespace vesk::tools::edit {

struct EditArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;

  static tool::ArgsSchema schema();
};

vesk::support::json::Read<void> read_json(const vesk::support::json::Node& node, EditArgs& out);

struct EditOutput {
  std::string path;  // display form
  std::uint64_t replacements = 0;
  LineDiff diff;

  std::vector<protocol::ContentBlock> render() const;
};

void write_json(vesk::support::json::Writer& w, const EditOutput& out);

class Edit {
 public:
  using Args = EditArgs;
  using Output = EditOutput;
  static constexpr std::string_view kId = "edit";

  std::string description(const tool::ListToolsContext& ctx) const;
  tool::ToolCapabilities capabilities() const;
  tool::ApprovalRequirement call_approval(const paths::AbsPath& workspace_root, const EditArgs& args) const;
  tool::ToolResultOf<EditOutput> run(EditArgs args, tool::ToolCallContext ctx) const;
};

}  // namespace vesk::tools::edit
