/*
 * Connects the schedule_prompt tool to a shared Schedules handle. run parses the interval text
 * with parse_interval and passes the seconds and prompt to Schedules::add with by_agent set and
 * fire_now clear. A bad interval or a refusal becomes a custom tool error. On success, run returns
 * the loop's id text, the interval re-spelt by format_interval, and the seconds until the first
 * firing. install registers a ScheduleTools contributor whose tool list holds one SchedulePrompt
 * sharing the same handle.
 */
#include "schedule/tools.hpp"

#include <fmt/format.h>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace vesk::schedule {

namespace json = support::json;

tool::ArgsSchema SchedulePromptArgs::schema() {
  // The model reads this text, and tools_test compares the produced schema word for word, so any
  // change to it must be made in both places.
  return {.title = "SchedulePromptArgs",
          .properties = {tool::text_property("interval",
                                             "How often to send it: a whole number and one of `s`, `m`, `h`, `d` — "
                                             "`90s`, `5m`, `2h`, `1d`. At least 60 seconds."),
                         tool::text_property("prompt",
                                             "The instruction to send each time, written the way a person would "
                                             "write it. It arrives with no memory of this turn attached beyond the "
                                             "conversation itself, so name what to look at.")}};
}

json::Read<void> read_json(const json::Node& node, SchedulePromptArgs& out) {
  return json::read_record(node, tool::args_shape("struct SchedulePromptArgs"),
                           {json::required("interval", out.interval), json::required("prompt", out.prompt)});
}

std::vector<protocol::ContentBlock> SchedulePromptOutput::render() const {
  return {protocol::ContentBlock::text(
      fmt::format("{0} scheduled every {1} — first in {2}s. `list_tasks` shows it, `task_output {0}` says what it has "
                  "done, `kill_task {0}` stops it.",
                  task_id, interval, first_in_seconds))};
}

void write_json(json::Writer& w, const SchedulePromptOutput& out) {
  w.begin_object();
  json::write_field(w, "task_id", out.task_id);
  json::write_field(w, "interval", out.interval);
  json::write_field(w, "first_in_seconds", out.first_in_seconds);
  w.end_object();
}

std::string SchedulePrompt::description(const tool::ListToolsContext&) const {
  return fmt::format(
      "Arrange for a prompt to be sent to you again every interval, so you can come back to something later without "
      "holding this turn open — checking a long build, re-reading a log, following a deploy. The prompt starts a "
      "fresh turn when it fires, and never interrupts one that is running. Minimum interval {}s, at most {} at once. "
      "Use it for work that must be looked at repeatedly over time; to wait once for something this session started, "
      "use `wait_tasks` instead.",
      kMinInterval, kMaxLoops);
}

tool::ToolCapabilities SchedulePrompt::capabilities() const {
  // Approval follows policy; tools_test expects ByPolicy for any arguments, even malformed ones.
  return {std::nullopt, true, tool::ApprovalRequirement::ByPolicy, tool::ToolKind::Other};
}

tool::ToolResultOf<SchedulePromptOutput> SchedulePrompt::run(SchedulePromptArgs args, tool::ToolCallContext) const {
  auto interval = parse_interval(args.interval);
  if (!interval) {
    // The message quotes the argument as received, before trimming, so " 5 minutes" keeps its
    // leading space.
    return std::unexpected(tool::ToolError::custom(
        "bad_interval",
        fmt::format("`{}` is not an interval — a whole number and one of s, m, h, d, as in `5m`", args.interval)));
  }
  // fire_now is false, so the loop first fires one interval after this call. That is why
  // first_in_seconds equals the interval.
  auto added = schedules_->add(*interval, std::move(args.prompt), /*by_agent=*/true, /*fire_now=*/false);
  if (auto* refused = std::get_if<Refusal>(&added)) {
    // The scheduler's refusal text reaches the model unchanged under the kind schedule_refused.
    return std::unexpected(tool::ToolError::custom("schedule_refused", std::move(refused->text)));
  }
  // The interval is re-spelt from its seconds, so " 5m " is reported as "5m" and "120m" as "2h".
  return SchedulePromptOutput{std::move(std::get<std::string>(added)), format_interval(*interval), *interval};
}

std::vector<std::shared_ptr<tool::ToolDyn>> ScheduleTools::tools(const plugin_api::ExtensionContext&) {
  return {tool::into_dyn(SchedulePrompt(schedules_))};
}

void install(plugin_api::ExtensionRegistryBuilder& builder, std::shared_ptr<Schedules> schedules) {
  // The contributor and every SchedulePrompt it creates share this one handle.
  builder.add_tool_contributor(std::make_shared<ScheduleTools>(std::move(schedules)));
}

}  // namespace vesk::schedule
