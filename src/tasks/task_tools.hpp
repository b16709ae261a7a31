// The four tools through which the model sees every kind of background work:
// list_tasks, task_output, wait_tasks and kill_task. They hold only the
// ordered task sources and route each id to the first source that owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin-api/contributors.hpp"
#include "plugin-api/registry.hpp"
#include "support/json_fwd.hpp"
#include "tasks/source.hpp"
#include "tool/dynamic.hpp"

namespace vesk::tasks {

// read_mode maps word index 0 to any and 1 to all.
enum class WaitMode : std::uint8_t { any, all };

// Takes no arguments; its schema declares no properties.
struct ListTasksArgs {
  static tool::ArgsSchema schema();
};
struct KillTaskArgs {
  std::string task_id;
  static tool::ArgsSchema schema();
};
// With timeout_ms absent, the task is read immediately. With it present, the tool waits until the
// task ends, the deadline passes or the call is cancelled; the deadline is capped by the call's
// limit.
struct TaskOutputArgs {
  std::string task_id;
  std::optional<std::uint64_t> timeout_ms;
  static tool::ArgsSchema schema();
};
// Each id is resolved before waiting. mode starts as any, and an absent timeout_ms means 30
// seconds.
struct WaitTasksArgs {
  std::vector<std::string> task_ids;
  WaitMode mode = WaitMode::any;
  std::optional<std::uint64_t> timeout_ms;
  static tool::ArgsSchema schema();
};

support::json::Read<void> read_json(const support::json::Node& node, ListTasksArgs& out);
support::json::Read<void> read_json(const support::json::Node& node, KillTaskArgs& out);
support::json::Read<void> read_json(const support::json::Node& node, TaskOutputArgs& out);
support::json::Read<void> read_json(const support::json::Node& node, WaitTasksArgs& out);

// status is the state label taken just before the read. output is the text consumed from the
// source, and dropped_bytes counts the bytes lost from that span to the buffer cap.
struct TaskOutputResult {
  std::string task_id;
  std::string status;
  std::string output;
  std::uint64_t dropped_bytes = 0;
  std::string text() const;
  std::vector<protocol::ContentBlock> render() const;
  bool operator==(const TaskOutputResult&) const = default;
};
void write_json(support::json::Writer& w, const TaskOutputResult& out);

// finished and still_running hold the requested ids whose source still knew them, in request
// order. timed_out is set only when the deadline ended the wait before the mode was satisfied.
struct WaitTasksOutput {
  std::vector<TaskOutputResult> finished;
  std::vector<std::string> still_running;
  bool timed_out = false;
  std::vector<protocol::ContentBlock> render() const;
};
void write_json(support::json::Writer& w, const WaitTasksOutput& out);

// One row per snapshot; kind is copied into an owned string, and status comes from the state's
// label.
struct ListedTask {
  std::string task_id;
  std::string kind;
  std::string status;
  std::string description;
};
struct ListTasksOutput {
  std::vector<ListedTask> tasks;
  std::vector<protocol::ContentBlock> render() const;
};
void write_json(support::json::Writer& w, const ListTasksOutput& out);

// output is the unread text taken after the kill, and it is empty when there was none.
struct KillTaskOutput {
  std::string task_id;
  std::string output;
  std::vector<protocol::ContentBlock> render() const;
};
void write_json(support::json::Writer& w, const KillTaskOutput& out);

// Like the other tool classes, it holds only its copy of the source list, and run is const.
class ListTasks {
 public:
  using Args = ListTasksArgs;
  using Output = ListTasksOutput;
  static constexpr std::string_view kId = "list_tasks";
  explicit ListTasks(TaskSources sources) : sources_(std::move(sources)) {}
  std::string description(const tool::ListToolsContext&) const;
  tool::ToolCapabilities capabilities() const;
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext ctx) const;

 private:
  TaskSources sources_;
};

// Reads one task's unread output, optionally after waiting for the task to end.
class TaskOutputTool {
 public:
  using Args = TaskOutputArgs;
  using Output = TaskOutputResult;
  static constexpr std::string_view kId = "task_output";
  explicit TaskOutputTool(TaskSources sources) : sources_(std::move(sources)) {}
  std::string description(const tool::ListToolsContext&) const;
  tool::ToolCapabilities capabilities() const;
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext ctx) const;

 private:
  TaskSources sources_;
};

// Polls several tasks until any or all of them end, then reads the ones that have finished.
class WaitTasks {
 public:
  using Args = WaitTasksArgs;
  using Output = WaitTasksOutput;
  static constexpr std::string_view kId = "wait_tasks";
  explicit WaitTasks(TaskSources sources) : sources_(std::move(sources)) {}
  std::string description(const tool::ListToolsContext&) const;
  tool::ToolCapabilities capabilities() const;
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext ctx) const;

 private:
  TaskSources sources_;
};

// Stops one task and returns the output it had left unread.
class KillTask {
 public:
  using Args = KillTaskArgs;
  using Output = KillTaskOutput;
  static constexpr std::string_view kId = "kill_task";
  explicit KillTask(TaskSources sources) : sources_(std::move(sources)) {}
  std::string description(const tool::ListToolsContext&) const;
  tool::ToolCapabilities capabilities() const;
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext ctx) const;

 private:
  TaskSources sources_;
};

// Supplies the four tools, each built over the same source list.
class TaskTools final : public plugin_api::ToolContributor {
 public:
  explicit TaskTools(TaskSources sources) : sources_(std::move(sources)) {}
  // The four tools in a fixed order; none when there is no source.
  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext&) override;

 private:
  TaskSources sources_;
};

// Wraps the sources in a TaskTools contributor and adds it to the builder.
void install(plugin_api::ExtensionRegistryBuilder& builder, TaskSources sources);

}  // namespace vesk::tasks
