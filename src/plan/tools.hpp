// enter_plan_mode and exit_plan_mode: the model's levers on plan mode. Only
// one is offered at a time: entering while plan mode is off, leaving while it
// is on. Leaving is where the person approves the plan, when so configured.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/plan_mode.hpp"
#include "support/json_fwd.hpp"
#include "tool/dynamic.hpp"

namespace vesk::plan {

// The reason appears in the schema; run does not read it.
struct EnterPlanModeArgs {
  std::optional<std::string> reason;
  static tool::ArgsSchema schema();
};
struct ExitPlanModeArgs {
  // When present and not blank, the plan overwrites the plan file before exiting.
  std::optional<std::string> plan;
  static tool::ArgsSchema schema();
};
support::json::Read<void> read_json(const support::json::Node& node, EnterPlanModeArgs& out);
support::json::Read<void> read_json(const support::json::Node& node, ExitPlanModeArgs& out);

struct EnterPlanModeOutput {
  std::string plan_file;
  // False when plan mode was already active.
  bool entered = false;
  std::vector<protocol::ContentBlock> render() const;
};
void write_json(support::json::Writer& w, const EnterPlanModeOutput& out);

struct ExitPlanModeOutput {
  std::string plan_file;
  bool had_plan = false;
  // exited is false when plan mode was not active. had_plan says whether the plan file held
  // non-blank UTF-8 text.
  bool exited = false;
  std::vector<protocol::ContentBlock> render() const;
};
void write_json(support::json::Writer& w, const ExitPlanModeOutput& out);

class EnterPlanMode {
 public:
  using Args = EnterPlanModeArgs;
  using Output = EnterPlanModeOutput;
  static constexpr std::string_view kId = "enter_plan_mode";
  explicit EnterPlanMode(std::shared_ptr<PlanMode> mode) : mode_(std::move(mode)) {}
  std::string description(const tool::ListToolsContext&) const;
  tool::ToolCapabilities capabilities() const;
  // Offered only while plan mode is off.
  bool should_list(const tool::ListToolsContext&) const { return !mode_->is_active(); }
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext ctx) const;

 private:
  std::shared_ptr<PlanMode> mode_;
};

class ExitPlanMode {
 public:
  using Args = ExitPlanModeArgs;
  using Output = ExitPlanModeOutput;
  static constexpr std::string_view kId = "exit_plan_mode";
  explicit ExitPlanMode(std::shared_ptr<PlanMode> mode) : mode_(std::move(mode)) {}
  std::string description(const tool::ListToolsContext&) const;
  tool::ToolCapabilities capabilities() const;
  // Every call needs the same approval as the tool's capabilities, whatever its path and
  // arguments.
  tool::ApprovalRequirement call_approval(const paths::AbsPath&, const Args&) const { return capabilities().approval; }
  // Offered only while plan mode is on, so exactly one of the two tools is listed at a time.
  bool should_list(const tool::ListToolsContext&) const { return mode_->is_active(); }
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext ctx) const;

 private:
  std::shared_ptr<PlanMode> mode_;
};

}  // namespace vesk::plan
