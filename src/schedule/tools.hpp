// schedule_prompt: the model asks for a prompt to come back every interval,
// as a loop of the session's Schedules. The call never waits and never asks
// the person; the first firing comes one interval after the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin-api/contributors.hpp"
#include "plugin-api/registry.hpp"
#include "schedule/handle.hpp"
#include "support/json_fwd.hpp"
#include "tool/dynamic.hpp"

namespace vesk::schedule {

struct SchedulePromptArgs {
  std::string interval;
  std::string prompt;
  static tool::ArgsSchema schema();
};
support::json::Read<void> read_json(const support::json::Node& node, SchedulePromptArgs& out);

struct SchedulePromptOutput {
  std::string task_id;
  std::string interval;
  std::uint64_t first_in_seconds = 0;
  std::vector<protocol::ContentBlock> render() const;
};
void write_json(support::json::Writer& w, const SchedulePromptOutput& out);

class SchedulePrompt {
 public:
  using Args = SchedulePromptArgs;
  using Output = SchedulePromptOutput;
  static constexpr std::string_view kId = "schedule_prompt";
  explicit SchedulePrompt(std::shared_ptr<Schedules> schedules) : schedules_(std::move(schedules)) {}
  std::string description(const tool::ListToolsContext&) const;
  tool::ToolCapabilities capabilities() const;
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext ctx) const;

 private:
  std::shared_ptr<Schedules> schedules_;
};

class ScheduleTools final : public plugin_api::ToolContributor {
 public:
  explicit ScheduleTools(std::shared_ptr<Schedules> schedules) : schedules_(std::move(schedules)) {}
  // schedule_prompt alone.
  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext&) override;

 private:
  std::shared_ptr<Schedules> schedules_;
};

void install(plugin_api::ExtensionRegistryBuilder& builder, std::shared_ptr<Schedules> schedules);

}  // namespace vesk::schedule
