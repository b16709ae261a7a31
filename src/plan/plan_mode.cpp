/*
 * PlanMode holds plan-mode state behind a mutex and mirrors whether it is on into a flag shared
 * with others. The tools switch it directly through activate_from_tool and deactivate_approved,
 * while reconcile takes in flag changes made elsewhere, at each turn's start and end. The plan
 * file path is fixed once per PlanMode by the first fix_plan_file call, which tools,
 * contribute_turn_context and on_turn_start make before relying on it. turn_fragments turns the
 * state into each turn's context. install registers one PlanExtension in every role and adds a
 * gate that, with the reviewer, keeps write_file on the plan file while plan mode is active.
 */
#include "plan/plan_mode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plan/tools.hpp"
#include "support/file_below.hpp"
#include "support/utf8.hpp"

namespace vesk::plan {

namespace fs = std::filesystem;

namespace {

// Every path shown to the model goes through support::utf8::decode_lossy, so path bytes that are
// not valid UTF-8 still give a string.
std::string shown(const fs::path& path) { return support::utf8::decode_lossy(path.native()); }

std::string wrapped(std::string_view reminder) {
  return fmt::format("<system-reminder>\n{}\n</system-reminder>", reminder);
}

// has_content picks the sentence. path is empty when no session has fixed the plan file, because
// turn_fragments passes an empty string then.
std::string full_reminder(const std::string& path, bool has_content) {
  const std::string sentence =
      has_content ? fmt::format("A plan file exists at {}. You can read it and revise it with the `write_file` tool.", path)
                  : fmt::format("No plan written yet. Write your plan to {} using the `write_file` tool.", path);
  return fmt::format(
      "Plan mode is active. Do not make any edits or writes to the system.\n\n## Plan File:\n{}\n\nYou should build "
      "your plan by writing to or editing this file. Note that this is the only file you are allowed to edit.\n\nYour "
      "turn should only end with either a question to the user to clarify requirements or `exit_plan_mode` to present "
      "your plan to the user.",
      sentence);
}

constexpr std::string_view kShortReminder =
    "Plan mode is still active. Do not make any edits or writes to the system except for the plan file.";

std::string returning_reminder(const std::string& path) {
  return fmt::format(
      "## Returning to Plan Mode\n\nYou are entering plan mode again after having previously exited it. A plan file "
      "exists at {} from your previous planning session.\n\nYour turn should only end with either a question to the "
      "user to clarify requirements or `exit_plan_mode` to present your plan to the user.",
      path);
}

}  // namespace

// Resetting reminders_ makes the next reminder the full one. Setting entered_before_ means a later
// re-entry through the flag counts as returning. An entry made here never sets returning_ itself.
bool PlanMode::activate_from_tool() {
  {
    std::lock_guard lock(mu_);
    if (mode_ == Mode::active) return false;
    mode_ = Mode::active;
    entered_before_ = true;
    exit_notice_ = false;
    reminders_ = 0;
  }
  // The flag is raised after the lock is released. The next reconcile then finds flag and mode in
  // agreement and changes nothing.
  flag_->store(true);
  return true;
}

// Unlike a flag-driven exit, this leaves exit_notice_ unset, so an approved exit produces no exit
// notice.
bool PlanMode::deactivate_approved() {
  {
    std::lock_guard lock(mu_);
    if (mode_ != Mode::active) return false;
    mode_ = Mode::off;
    reminders_ = 0;
  }
  flag_->store(false);
  return true;
}

bool PlanMode::is_active() const {
  std::lock_guard lock(mu_);
  return mode_ == Mode::active;
}

// The flag wins. A raised flag over an off mode re-enters, and it is marked as returning if plan
// mode was on before. A lowered flag over an active mode leaves and queues the exit notice.
// Raising the flag again before the next turn re-enters and clears that notice, so it is never
// shown.
void PlanMode::reconcile() {
  std::lock_guard lock(mu_);
  const bool wanted = flag_->load();
  if (wanted && mode_ == Mode::off) {
    mode_ = Mode::active;
    exit_notice_ = false;
    reminders_ = 0;
    // returning_ is consumed by the exchange in turn_fragments, so only one reminder per re-entry
    // is the returning one.
    if (entered_before_) returning_.store(true);
    entered_before_ = true;
  } else if (!wanted && mode_ == Mode::active) {
    mode_ = Mode::off;
    exit_notice_ = true;
  }
}

// Only the first caller's session decides the path; later calls return it unchanged.
// has_plan_file_ is stored after plan_file_ is written, so plan_file() only reads the path once it
// is complete.
const fs::path& PlanMode::fix_plan_file(const protocol::SessionId& session) {
  std::call_once(fixed_, [&] {
    plan_file_ = plans_dir_ / session.to_string() / "plan.md";
    has_plan_file_.store(true);
  });
  return plan_file_;
}

std::optional<fs::path> PlanMode::plan_file() const {
  if (!has_plan_file_.load()) return std::nullopt;
  return plan_file_;
}

// The reminder cycle counts reminders since entry: even counts get the full text and odd counts
// the short one. A returning reminder takes one slot and still counts. For example, after a tool
// entry the turns give full, short, full. After a flag re-entry they give returning, short, full.
std::vector<plugin_api::ContextFragment> PlanMode::turn_fragments() {
  const auto file = plan_file();
  const std::string path = file ? shown(*file) : std::string();
  // The lookup happens before the lock: file work never holds it.
  const bool has_content = file && plan_file_has_content(*file);
  std::vector<plugin_api::ContextFragment> out;
  std::lock_guard lock(mu_);
  // Cleared as it is emitted, so the notice appears in exactly one turn.
  if (exit_notice_) {
    exit_notice_ = false;
    out.push_back({"plan-mode/exit", "You have exited plan mode. You can now make edits, run tools, and take actions.",
                   kExitNoticeOrder});
  }
  if (mode_ == Mode::active) {
    std::string reminder;
    if (returning_.exchange(false)) {
      reminder = returning_reminder(path);
    } else if (reminders_ % 2 == 1) {
      reminder = kShortReminder;
    } else {
      reminder = full_reminder(path, has_content);
    }
    ++reminders_;
    out.push_back({"plan-mode/active", wrapped(reminder), kReminderOrder});
  }
  return out;
}

// The read goes through read_below relative to the plans directory. Text that is not valid UTF-8
// counts as no plan.
std::optional<std::string> plan_text(const PlanMode& mode) {
  const auto file = mode.plan_file();
  if (!file) return std::nullopt;
  auto text = support::read_below(mode.plans_dir(), file->lexically_relative(mode.plans_dir()));
  if (!text || !support::utf8::is_valid(*text)) return std::nullopt;
  return text;
}

bool plan_file_has_content(const fs::path& file) {
  std::error_code ec;
  // A missing file or any other error sets ec, and the result is then false rather than an
  // exception.
  const auto size = fs::file_size(file, ec);
  return !ec && size != 0;
}

bool targets(const protocol::ToolCall& call, const fs::path& plan_file) {
  const auto& args = *call.arguments;
  // When the arguments are not an object, or `path` is missing or not a string, the result is
  // false, and the gate refuses the call.
  if (!args.is_object()) return false;
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return false;
  const std::string text = it->get<std::string>();
  if (text == plan_file.native()) return true;
  // Components compared from the end: "a//b/./c/" and "a/b/c" agree, but an
  // absolute and a relative path never do.
  const fs::path given(text);
  if (given.is_absolute() != plan_file.is_absolute()) return false;
  // Empty parts, such as the one a trailing separator yields, are dropped, and so is any "." after
  // the first part. A leading "." is kept and ".." is never removed. So "./plan.md" differs from
  // "plan.md", and "d/../d/plan.md" differs from "d/plan.md".
  auto components = [](const fs::path& p) {
    std::vector<std::string> parts;
    bool first = true;
    for (const auto& part : p) {
      const std::string s = part.native();
      if (s.empty() || (!first && s == ".")) continue;
      first = false;
      parts.push_back(s);
    }
    return parts;
  };
  return components(given) == components(plan_file);
}

std::optional<std::string> gate(const PlanMode& mode, const protocol::ToolCall& call) {
  // nullopt lets the call through. A string is the refusal. Calls are only stopped while plan mode
  // is active and a plan file is fixed.
  if (call.name != "write_file" || !mode.is_active()) return std::nullopt;
  const auto file = mode.plan_file();
  if (!file || targets(call, *file)) return std::nullopt;
  return fmt::format("file edits are not allowed in plan mode - the only editable file is the plan file ({}).",
                     shown(*file));
}

// Both tools are always returned. Which one is offered is decided by their should_list.
std::vector<std::shared_ptr<tool::ToolDyn>> PlanExtension::tools(const plugin_api::ExtensionContext& ctx) {
  mode_->fix_plan_file(ctx.session_id);
  return {tool::into_dyn(EnterPlanMode(mode_)), tool::into_dyn(ExitPlanMode(mode_))};
}

std::vector<plugin_api::ContextFragment> PlanExtension::contribute_turn_context(const plugin_api::ExtensionContext& ctx) {
  mode_->fix_plan_file(ctx.session_id);
  return mode_->turn_fragments();
}

// Reconciling before the turn's context is gathered lets a flag change made between turns show in
// this same turn.
void PlanExtension::on_turn_start(const plugin_api::ExtensionContext& ctx, const protocol::TurnId&) {
  mode_->fix_plan_file(ctx.session_id);
  mode_->reconcile();
}

void PlanExtension::on_turn_end(const plugin_api::ExtensionContext&, const protocol::TurnId&,
                                const protocol::StopReason&) {
  // Reconciling here means a flag lowered during a turn queues the exit notice for the next turn.
  mode_->reconcile();
}

std::optional<plugin_api::ApprovalDecision> PlanExtension::review(const plugin_api::ExtensionContext&,
                                                                  const plugin_api::ApprovalRequest& request) {
  const auto file = mode_->plan_file();
  // nullopt leaves the decision to the other reviewers. Only a write_file call that names the plan
  // file, made while plan mode is active, is allowed outright.
  if (!file || request.call.name != "write_file" || !mode_->is_active() || !targets(request.call, *file)) {
    return std::nullopt;
  }
  return plugin_api::ApprovalDecision::allow();
}

std::shared_ptr<PlanMode> install(plugin_api::ExtensionRegistryBuilder& builder, PlanFlag flag, fs::path plans_dir,
                                  bool require_approval) {
  // The extension, the gate's lambda and the caller share this one PlanMode. The lambda holds its
  // own shared_ptr, so the state lives as long as the gate does.
  auto mode = std::make_shared<PlanMode>(std::move(plans_dir), std::move(flag), require_approval);
  auto extension = std::make_shared<PlanExtension>(mode);
  builder.add_turn_lifecycle(extension);
  builder.add_context_contributor(extension);
  builder.add_tool_contributor(extension);
  builder.add_approval_reviewer(extension);
  builder.add_gate(plugin_api::ToolGate([mode](const protocol::ToolCall& call) { return gate(*mode, call); }));
  return mode;
}

}  // namespace vesk::plan
