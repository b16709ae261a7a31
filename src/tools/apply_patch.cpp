/*
 * Implements the apply_patch tool: its argument schema and JSON reading, its output as text and as
 * JSON, the parse, plan and commit pipeline run through a PatchFiles, and the per-call approval
 * taken from every path the patch writes. apply stops at the first stage that fails and passes
 * that stage's error on unchanged, so nothing is committed unless parsing and planning both
 * succeed. run parses once before opening the workspace, so a malformed patch is reported the same
 * way whatever state the workspace is in.
 */
#include "tools/apply_patch.hpp"

#include <fmt/format.h>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "tool/args.hpp"
#include "tools/file_paths.hpp"

namespace vesk::tools::apply_patch {

namespace json = vesk::support::json;

tool::ArgsSchema ApplyPatchArgs::schema() {
  return {
      .title = "ApplyPatchArgs",
      .properties = {tool::text_property("patch", "The full patch, from `*** Begin Patch` through `*** End Patch`.")}};
}

json::Read<void> read_json(const json::Node& node, ApplyPatchArgs& out) {
  // Only `patch` is read and it must be present; the tests show a missing field reported as
  // "missing field `patch`".
  return json::read_record(node, tool::args_shape("struct ApplyPatchArgs"), {json::required("patch", out.patch)});
}

std::vector<protocol::ContentBlock> ApplyPatchOutput::render() const {
  // Without this, an empty change list would render as an empty text block.
  if (changes.empty()) return tool::text_content("patch applied (no files changed)");
  std::string text;
  for (const FileChange& change : changes) {
    // A newline goes only between lines, so the text has no trailing newline: "added n.txt (+2
    // -0)\nupdated a.txt -> b.txt (+1 -1)".
    if (!text.empty()) text += '\n';
    text += fmt::format("{} {}", kind_word(change.kind), change.path);
    // Only a moved update carries moved_to, adding " -> b.txt" before the counts.
    if (change.moved_to) text += fmt::format(" -> {}", *change.moved_to);
    text += fmt::format(" (+{} -{})", change.diff.added, change.diff.removed);
  }
  return tool::text_content(std::move(text));
}

void write_json(json::Writer& w, const ApplyPatchOutput& output) {
  w.begin_object();
  json::write_field(w, "changes", output.changes);
  w.end_object();
}

tool::ToolResultOf<ApplyPatchOutput> apply(std::string_view patch, const paths::AbsPath& workspace_root,
                                           PatchFiles& files) {
  // Each stage returns an expected; the first error is returned as it is, so a failed plan leaves
  // `files` untouched and a failed commit reports whatever commit gave back.
  auto sections = parse(patch);
  if (!sections) return std::unexpected(std::move(sections.error()));
  auto steps = plan(files, workspace_root, *sections);
  if (!steps) return std::unexpected(std::move(steps.error()));
  // The planned steps are moved into commit; commit returns one FileChange per section, which
  // becomes the output.
  auto changes = commit(files, std::move(*steps));
  if (!changes) return std::unexpected(std::move(changes.error()));
  return ApplyPatchOutput{std::move(*changes)};
}

tool::ApprovalRequirement patch_approval(const paths::AbsPath& workspace_root, std::string_view patch) {
  auto sections = parse(patch);
  // An unparsable patch is left to the policy; run then fails on the same parse error before any
  // file is opened.
  if (!sections) return tool::ApprovalRequirement::ByPolicy;
  std::vector<std::string> written;
  for (const Section& section : *sections) {
    // Every section's own path and, for a move, its target are collected, so a move into a
    // protected directory counts like a direct write there.
    written.push_back(section.path());
    if (const auto* update = std::get_if<Section::Update>(&section.value); update && update->move_to) {
      written.push_back(*update->move_to);
    }
  }
  // A protected path anywhere in the patch makes the whole call a person's
  // decision, even after a path that only leaves it to the policy.
  return files::write_approval_all(workspace_root, written);
}

std::string ApplyPatch::description(const tool::ListToolsContext&) const {
  return "Apply a multi-file patch. The patch is wrapped in `*** Begin Patch` and `*** End Patch`, and "
         "holds one or more file sections: `*** Add File: <path>` followed by `+` lines, `*** Delete File: <path>`, "
         "or `*** Update File: <path>` optionally followed by `*** Move to: <new path>` and then hunks. A hunk opens "
         "with `@@` (optionally naming the enclosing function or class) and its lines are prefixed ` ` for context, "
         "`-` to remove, `+` to add; end a hunk with `*** End of File` when it matches the end of the file. Give "
         "three lines of context around each change. Nothing is written unless every section applies, and a write "
         "that fails is undone. Every file is left either as it was or as the patch makes it, never half written; "
         "only if vesk is killed while it renames the new files into place can some files have the patch and others "
         "not.";
}

// No time limit; the Edit kind makes the core snapshot the tree before the first call, and the
// tool-wide ByPolicy is refined per call by call_approval.
tool::ToolCapabilities ApplyPatch::capabilities() const {
  return {.timeout_ms = std::nullopt,
          .read_only = false,
          .approval = tool::ApprovalRequirement::ByPolicy,
          .kind = tool::ToolKind::Edit};
}

// Decided from the paths of this call's patch, not from the tool alone.
tool::ApprovalRequirement ApplyPatch::call_approval(const paths::AbsPath& workspace_root, const Args& args) const {
  return patch_approval(workspace_root, args.patch);
}

tool::ToolResultOf<ApplyPatchOutput> ApplyPatch::run(Args args, tool::ToolCallContext ctx) const {
  const paths::AbsPath& root = ctx.workspace_root;
  // Parse errors come first, whatever state the workspace is in.
  if (auto sections = parse(args.patch); !sections) return std::unexpected(std::move(sections.error()));
  auto files = DiskPatchFiles::open(root);
  // Failing to open the workspace is reported as read_failed with the root prefixed to the system
  // message.
  if (!files) {
    return std::unexpected(
        tool::ToolError::custom("read_failed", fmt::format("{}: {}", root, files.error().message())));
  }
  return apply(args.patch, root, *files);
}

}  // namespace vesk::tools::apply_patch
