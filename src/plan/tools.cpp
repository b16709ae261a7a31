/*
 * This file implements the two plan-mode tools over a shared PlanMode: argument reading, schemas,
 * rendered and JSON outputs, and run. Entering needs a fixed plan file, switches the mode on, and
 * creates an empty plan file only on a real entry. Leaving can first write supplied plan text,
 * then reads the file back through plan_text to decide whether a plan exists, and only then
 * switches the mode off. File access goes through support helpers with paths taken relative to the
 * plans directory.
 */
#include "plan/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/file_below.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace vesk::plan {

namespace {

namespace fs = std::filesystem;
namespace json = support::json;

std::string shown_path(const fs::path& path) { return support::utf8::decode_lossy(path.native()); }

// Returned by both tools when no session has fixed the plan file yet.
tool::ToolError unresolved() {
  return tool::ToolError::custom("plan_file_unresolved", "plan mode has not been given a session directory yet");
}

tool::ToolError unwritable(const fs::path& path, std::string_view why) {
  return tool::ToolError::custom("plan_file_unwritable", fmt::format("{}: {}", shown_path(path), why));
}

// One optional text, by name or as the only array element.
json::Read<void> read_one(const json::Node& node, std::string_view key, std::string_view expecting,
                          std::optional<std::string>& out) {
  // Array form: two or more elements are an error, one element is read, and an empty array leaves
  // out unset. Object form: other keys are ignored. Each entry matching key is read, so with a
  // duplicated key the last value wins. A read error carries the key in its path.
  if (node.is_array()) {
    if (node.size() > 1) return std::unexpected(json::invalid_length(node.size(), "fewer elements in array"));
    if (node.size() == 1) return json::read_json(node[0], out);
    return {};
  }
  if (!node.is_object()) return std::unexpected(json::invalid_type(node, expecting));
  for (std::size_t i = 0; i < node.size(); ++i) {
    if (node.key(i) != key) continue;
    if (auto r = json::read_json(node[i], out); !r) return std::unexpected(json::at_path(std::move(r.error()), key));
  }
  return {};
}

// The support helpers take a path relative to the plans directory. This is purely lexical and
// relies on the fixed plan file lying below that directory.
fs::path relative_file(const PlanMode& mode, const fs::path& file) {
  return file.lexically_relative(mode.plans_dir());
}

// Creates an empty plan file, its directories private; no link below the
// plans directory is followed, and a file that appeared meanwhile keeps what
// it holds.
std::optional<tool::ToolError> create_empty_plan(const PlanMode& mode, const fs::path& file) {
  const fs::path relative = relative_file(mode, file);
  auto dir = support::open_dir_below(mode.plans_dir(), relative.parent_path(), true);
  if (!dir) return unwritable(file.parent_path(), std::strerror(dir.error().code.value()));
  const std::string name = relative.filename().native();
  // With O_EXCL an existing name is never opened. EEXIST is treated as success, so an existing
  // plan keeps its content.
  support::UniqueFd fd(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) return std::nullopt;
  // openat's mode is reduced by the umask, so fchmod sets 0600 explicitly.
  if (!fd || ::fchmod(fd.get(), 0600) != 0) return unwritable(file, std::strerror(errno));
  return std::nullopt;
}

tool::SchemaProperty optional_text(std::string name, std::string description) {
  return tool::optional_text_property(std::move(name), std::move(description));
}

// Both tools start from these capabilities. ExitPlanMode raises its approval requirement to
// NeedsPerson when the PlanMode requires approval.
constexpr tool::ToolCapabilities kCaps{std::nullopt, false, tool::ApprovalRequirement::ByPolicy, tool::ToolKind::Edit};

}  // namespace

tool::ArgsSchema EnterPlanModeArgs::schema() {
  return {.title = "EnterPlanModeArgs",
          .properties = {optional_text("reason",
                                       "Why this task needs planning first — the ambiguity you cannot resolve by "
                                       "reading the code. Shown to the person deciding whether to allow it.")}};
}

tool::ArgsSchema ExitPlanModeArgs::schema() {
  return {.title = "ExitPlanModeArgs",
          .properties = {optional_text("plan",
                                       "The finished plan, in markdown. Optional: if you already wrote the plan file, "
                                       "leave this out and it is read from disk. Supplying it overwrites the plan file "
                                       "with this text.")}};
}

json::Read<void> read_json(const json::Node& node, EnterPlanModeArgs& out) {
  return read_one(node, "reason", "struct EnterPlanModeArgs", out.reason);
}

json::Read<void> read_json(const json::Node& node, ExitPlanModeArgs& out) {
  return read_one(node, "plan", "struct ExitPlanModeArgs", out.plan);
}

std::vector<protocol::ContentBlock> EnterPlanModeOutput::render() const {
  // entered is false when plan mode was already on, and the path is not repeated then.
  if (!entered) return {protocol::ContentBlock::text("Plan mode was already active.")};
  return {protocol::ContentBlock::text(
      fmt::format("Plan mode is now active. Research the codebase and write your plan to {}, the only file you may "
                  "edit. Shell commands still work — use them to check what you are proposing. End your turn with "
                  "`exit_plan_mode` to present the plan.",
                  plan_file))};
}

void write_json(json::Writer& w, const EnterPlanModeOutput& out) {
  w.begin_object();
  json::write_field(w, "plan_file", out.plan_file);
  json::write_field(w, "entered", out.entered);
  w.end_object();
}

std::vector<protocol::ContentBlock> ExitPlanModeOutput::render() const {
  // There are three outcomes: not active, left with a non-blank plan, or left with a blank or
  // unreadable plan file.
  if (!exited) return {protocol::ContentBlock::text("Plan mode was not active.")};
  if (had_plan) {
    return {protocol::ContentBlock::text(
        "The plan was approved and plan mode is off. You may now edit files and implement it.")};
  }
  return {protocol::ContentBlock::text(fmt::format(
      "Plan mode is off, but {} was empty — say what you intend to do before editing.", plan_file))};
}

void write_json(json::Writer& w, const ExitPlanModeOutput& out) {
  w.begin_object();
  json::write_field(w, "plan_file", out.plan_file);
  json::write_field(w, "had_plan", out.had_plan);
  json::write_field(w, "exited", out.exited);
  w.end_object();
}

std::string EnterPlanMode::description(const tool::ListToolsContext&) const {
  return "Enter plan mode: research the task and write a proposal instead of implementing it. Use this when the task "
         "has genuine ambiguity about the right approach — several reasonable architectures, or a restructuring where "
         "the wrong approach wastes significant work. Do not use it for a task with a clear implementation path. "
         "Requires the user's approval. While plan mode is active you may read, search, and run commands, but the only "
         "file you may write is the plan file.";
}

tool::ToolCapabilities EnterPlanMode::capabilities() const { return kCaps; }

tool::ToolResultOf<EnterPlanModeOutput> EnterPlanMode::run(EnterPlanModeArgs, tool::ToolCallContext) const {
  // Nothing changes when no plan file is fixed. Activation comes before the file is created, so a
  // failed creation is reported after plan mode is already on and the flag raised.
  const auto file = mode_->plan_file();
  if (!file) return std::unexpected(unresolved());
  const bool entered = mode_->activate_from_tool();
  if (entered) {
    if (auto failed = create_empty_plan(*mode_, *file)) return std::unexpected(std::move(*failed));
  }
  return EnterPlanModeOutput{shown_path(*file), entered};
}

std::string ExitPlanMode::description(const tool::ListToolsContext&) const {
  return "Present the finished plan and ask to leave plan mode. Call this only when the plan is complete: it names the "
         "recommended approach, the files to change, what already exists that should be reused, and how the result "
         "will be verified. The user reviews the plan and approves or rejects; only an approval leaves plan mode, and "
         "a rejection means keep planning.";
}

tool::ToolCapabilities ExitPlanMode::capabilities() const {
  auto caps = kCaps;
  if (mode_->require_approval()) caps.approval = tool::ApprovalRequirement::NeedsPerson;
  return caps;
}

tool::ToolResultOf<ExitPlanModeOutput> ExitPlanMode::run(ExitPlanModeArgs args, tool::ToolCallContext) const {
  const auto file = mode_->plan_file();
  // A missing or whitespace-only plan leaves the file as it is. Otherwise the trimmed text
  // replaces it. For example, "  \n" writes nothing, and "# Plan\n" writes "# Plan".
  if (!file) return std::unexpected(unresolved());
  if (args.plan) {
    const std::string_view text = support::utf8::trim_white_space(*args.plan);
    if (!text.empty()) {
      const fs::path relative = relative_file(*mode_, *file);
      if (auto written = support::write_below(mode_->plans_dir(), relative, text); !written) {
        return std::unexpected(unwritable(*file, std::strerror(written.error().code.value())));
      }
    }
  }
  // had_plan comes from the file as read back, not from the argument: a missing, non-UTF-8 or
  // blank file gives false. The plan is written even when plan mode was off, and exited is then
  // false.
  const auto written = plan_text(*mode_);
  const bool had_plan = written && !support::utf8::trim_white_space(*written).empty();
  return ExitPlanModeOutput{shown_path(*file), had_plan, mode_->deactivate_approved()};
}

}  // namespace vesk::plan
