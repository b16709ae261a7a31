// Plan mode: a session state in which the model researches and writes one
// file, the plan, before it changes anything. The model switches it with its
// tools; the person through a flag shared with the front ends, which this
// state settles at every turn's start and end. While it is active the model
// is reminded each turn, and write_file may touch nothing but the plan file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin-api/contributors.hpp"
#include "plugin-api/registry.hpp"
#include "protocol/tool.hpp"

namespace vesk::plan {

using PlanFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::int32_t kExitNoticeOrder = 200;
inline constexpr std::int32_t kReminderOrder = 201;

class PlanMode {
 public:
  PlanMode(std::filesystem::path plans_dir, PlanFlag flag, bool require_approval)
      : plans_dir_(std::move(plans_dir)), flag_(std::move(flag)), require_approval_(require_approval) {}

  // Switches an inactive plan mode on and raises the shared flag; false when it was on.
  bool activate_from_tool();
  // Switches an active plan mode off and lowers the shared flag; false when it was off.
  bool deactivate_approved();
  bool is_active() const;
  // Follows the shared flag; at turn boundaries only.
  void reconcile();

  // `<plans dir>/<session id>/plan.md`, fixed by the first session to ask.
  const std::filesystem::path& fix_plan_file(const protocol::SessionId& session);
  std::optional<std::filesystem::path> plan_file() const;
  const std::filesystem::path& plans_dir() const { return plans_dir_; }
  bool require_approval() const { return require_approval_; }

  // The fragments of the coming turn: the exit notice once after the person
  // left plan mode, a reminder every turn while it is active.
  std::vector<plugin_api::ContextFragment> turn_fragments();

 private:
  enum class Mode : std::uint8_t { off, active };

  std::filesystem::path plans_dir_;
  PlanFlag flag_;
  bool require_approval_;

  mutable std::mutex mu_;
  Mode mode_ = Mode::off;
  std::uint32_t reminders_ = 0;
  bool entered_before_ = false;
  bool exit_notice_ = false;
  std::atomic<bool> returning_{false};

  std::once_flag fixed_;
  std::filesystem::path plan_file_;
  std::atomic<bool> has_plan_file_{false};
};

// What the plan file holds: none before a session fixed it, or when it is
// missing, unreadable or not UTF-8. No link below the plans directory is
// followed.
std::optional<std::string> plan_text(const PlanMode& mode);

// Whether the file exists and is not empty (links followed); any failure is no.
bool plan_file_has_content(const std::filesystem::path& file);

// Whether the call's `path` argument names `plan_file`: equal bytes, or the
// same components (so doubled or trailing separators do not matter). Nothing
// is resolved, so a relative path never names it.
bool targets(const protocol::ToolCall& call, const std::filesystem::path& plan_file);

// The gate: while plan mode is active, write_file may write the plan file only.
std::optional<std::string> gate(const PlanMode& mode, const protocol::ToolCall& call);

class PlanExtension final : public plugin_api::ToolContributor,
                            public plugin_api::ContextContributor,
                            public plugin_api::TurnLifecycleContributor,
                            public plugin_api::ApprovalReviewContributor {
 public:
  explicit PlanExtension(std::shared_ptr<PlanMode> mode) : mode_(std::move(mode)) {}

  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext& ctx) override;
  std::vector<plugin_api::ContextFragment> contribute_turn_context(const plugin_api::ExtensionContext& ctx) override;
  void on_turn_start(const plugin_api::ExtensionContext& ctx, const protocol::TurnId& turn) override;
  void on_turn_end(const plugin_api::ExtensionContext& ctx, const protocol::TurnId& turn,
                   const protocol::StopReason& stop) override;
  // Writing the plan file in plan mode needs nobody's approval.
  std::optional<plugin_api::ApprovalDecision> review(const plugin_api::ExtensionContext& ctx,
                                                     const plugin_api::ApprovalRequest& request) override;

 private:
  std::shared_ptr<PlanMode> mode_;
};

std::shared_ptr<PlanMode> install(plugin_api::ExtensionRegistryBuilder& builder, PlanFlag flag,
                                  std::filesystem::path plans_dir, bool require_approval);

}  // namespace vesk::plan
