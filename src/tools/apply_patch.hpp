// The apply_patch tool: the model adds, deletes, updates and renames any
// number of files in one call with one patch text. The patch is parsed,
// planned whole and only then committed, and a failure leaves every file as
// it was. The built-in tool set offers it while files may be written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "paths/abs_path.hpp"
#include "protocol/message.hpp"
#include "support/json_node.hpp"
#include "tool/schema.hpp"
#include "tool/stream.hpp"
#include "tool/types.hpp"
#include "tools/patch_files.hpp"
#include "tools/patch_plan.hpp"

namespace vesk::tools::apply_patch {

struct ApplyPatchArgs {
  std::string patch;  // from "*** Begin Patch" through "*** End Patch"

  static tool::ArgsSchema schema();
};

vesk::support::json::Read<void> read_json(const vesk::support::json::Node& node, ApplyPatchArgs& out);

struct ApplyPatchOutput {
  std::vector<FileChange> changes;  // one per section, in patch order

  // One line per change: "updated a.txt -> b.txt (+1 -1)".
  std::vector<protocol::ContentBlock> render() const;
};

// {"changes":[…]}
void write_json(vesk::support::json::Writer& w, const ApplyPatchOutput& output);

// Parses, plans and commits `patch` against `workspace_root` through `files`.
tool::ToolResultOf<ApplyPatchOutput> apply(std::string_view patch, const paths::AbsPath& workspace_root,
                                           PatchFiles& files);

// The approval a patch needs: the write approval of all its paths (every
// section's path and every move target) taken together; ByPolicy when the
// patch does not parse. Touches no file but to follow links.
tool::ApprovalRequirement patch_approval(const paths::AbsPath& workspace_root, std::string_view patch);

class ApplyPatch {
 public:
  using Args = ApplyPatchArgs;
  using Output = ApplyPatchOutput;
  static constexpr std::string_view kId = "apply_patch";

  std::string description(const tool::ListToolsContext& ctx) const;
  tool::ToolCapabilities capabilities() const;
  tool::ApprovalRequirement call_approval(const paths::AbsPath& workspace_root, const Args& args) const;
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext ctx) const;
};

}  // namespace vesk::tools::apply_patch
