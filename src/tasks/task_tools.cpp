/*
 * Implements the four task tools: argument schemas and readers, results rendered as text blocks or
 * JSON, and each tool's run. Every run resolves ids through owner_of over the shared ordered
 * sources. task_output and wait_tasks poll snapshots once per kPoll until tasks leave the running
 * state, the deadline passes or the turn is cancelled. Only then do they take output, which
 * consumes it from the source. kill_task stops the task first and takes output afterwards, so its
 * result carries whatever was still unread. TaskTools hands out all four only when at least one
 * source exists.
 */
#include "tasks/task_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/channel.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "tool/schema.hpp"

namespace vesk::tasks {

namespace {

namespace json = support::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Length of one polling round; pause sleeps at most this long before the next snapshot check.
constexpr milliseconds kPoll{100};
// wait_tasks waits this long when timeout_ms is omitted, while task_output without timeout_ms does
// not wait at all.
constexpr std::uint64_t kDefaultWaitMs = 30000;
// Upper bound used only when the call context has no time limit; it is also advertised as the
// timeout of both waiting tools.
constexpr std::uint64_t kCapMs = 600000;

// read_mode maps index 0 to WaitMode::any and 1 to WaitMode::all, so this order must stay in step
// with the enum.
constexpr std::string_view kModeWords[] = {"any", "all"};

// Used both when no source owns the id and when the owning source no longer knows it.
tool::ToolError no_such_task(std::string_view id) {
  return tool::ToolError::custom("no_such_task", fmt::format("no task named `{}` — `list_tasks` has the ids", id));
}

// Sleeps one poll interval; false when the turn was cancelled meanwhile.
bool pause(const support::CancelToken& cancel) {
  std::mutex mu;
  std::condition_variable cv;
  auto wake = support::wait_detail::wake_on_cancel(cancel, mu, cv);
  std::unique_lock lock(mu);
  // The predicate is checked on every wakeup, so a cancellation observed then ends the sleep
  // early; otherwise it lasts kPoll.
  cv.wait_for(lock, kPoll, [&] { return cancel.cancelled(); });
  // Checked again after the wait, so a cancel that lands as the interval expires still reports
  // false.
  return !cancel.cancelled();
}

// Example: requesting 30000 ms under a 5000 ms context limit gives now plus 5000 ms. Requesting
// 900000 ms with no limit is cut to 600000 ms. A limit larger than kCapMs is not cut further.
steady_clock::time_point deadline_after(std::uint64_t requested, const tool::ToolCallContext& ctx) {
  const std::uint64_t ms = std::min(requested, ctx.time_limit_ms.value_or(kCapMs));
  return steady_clock::now() + milliseconds(ms);
}

// A snapshot that has vanished counts as finished, so waits do not spin on an id the source has
// dropped.
bool finished(const std::optional<TaskSnapshot>& snapshot) { return !snapshot || !snapshot->state.is_running(); }

// The status comes from the snapshot taken before the output, so it describes the task as it stood
// just before the read. When the source returns nothing, output stays empty and dropped_bytes
// stays zero.
TaskOutputResult read_task(TaskSource& source, const std::string& id, const TaskSnapshot& snapshot) {
  TaskOutputResult result{id, snapshot.state.label(), {}, 0};
  if (auto taken = source.take_output(id)) {
    result.output = std::move(taken->text);
    result.dropped_bytes = taken->dropped;
  }
  return result;
}

json::Read<void> read_mode(const json::Node& node, WaitMode& out) {
  auto word = json::read_word(node, json::Words{"a wait mode", kModeWords});
  if (!word) return std::unexpected(std::move(word.error()));
  out = *word == 0 ? WaitMode::any : WaitMode::all;
  return {};
}

tool::SchemaProperty task_ids_property() {
  nlohmann::ordered_json keywords = nlohmann::ordered_json::object();
  keywords["type"] = "array";
  keywords["items"] = nlohmann::ordered_json{{"type", "string"}};
  tool::SchemaProperty p;
  p.name = "task_ids";
  p.description = "The tasks to wait for.";
  p.keywords = support::JsonValue(std::move(keywords));
  return p;
}

// Each mode is its own single-value string enum under oneOf, so each word carries its own
// description.
support::JsonValue wait_mode_schema() {
  auto word = [](std::string_view value, std::string_view description) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    s["description"] = description;
    s["type"] = "string";
    s["enum"] = nlohmann::ordered_json::array({value});
    return s;
  };
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  schema["oneOf"] = nlohmann::ordered_json::array(
      {word("any", "Return as soon as any one of them finishes."), word("all", "Return only once every one of them has.")});
  return support::JsonValue(std::move(schema));
}

// Base capabilities for all four tools; the waiting tools override timeout_ms and kill_task
// overrides kind.
constexpr tool::ToolCapabilities kReadCaps{std::nullopt, true, tool::ApprovalRequirement::ByPolicy, tool::ToolKind::Read};

}  // namespace

tool::ArgsSchema ListTasksArgs::schema() { return {.title = "ListTasksArgs", .properties = {}}; }

tool::ArgsSchema KillTaskArgs::schema() {
  return {.title = "KillTaskArgs", .properties = {tool::text_property("task_id", "")}};
}

tool::ArgsSchema TaskOutputArgs::schema() {
  return {.title = "TaskOutputArgs",
          .properties = {tool::text_property("task_id", "The task to read, as returned when it was started."),
                         tool::timeout_property("Wait up to this many milliseconds for the task to finish before "
                                                       "answering. Omit to read what is there and return at once.")}};
}

// mode is a reference to the WaitMode definition, which wait_mode_schema builds.
tool::ArgsSchema WaitTasksArgs::schema() {
  return {.title = "WaitTasksArgs",
          .properties = {task_ids_property(), tool::ref_property("mode", "WaitMode", false),
                         tool::timeout_property("How long to wait. Defaults to 30 seconds, capped at ten minutes.")},
          .definitions = {{"WaitMode", wait_mode_schema()}}};
}

json::Read<void> read_json(const json::Node& node, ListTasksArgs&) {
  return json::read_record(node, tool::args_shape("struct ListTasksArgs"), {});
}

json::Read<void> read_json(const json::Node& node, KillTaskArgs& out) {
  return json::read_record(node, tool::args_shape("struct KillTaskArgs"), {json::required("task_id", out.task_id)});
}

json::Read<void> read_json(const json::Node& node, TaskOutputArgs& out) {
  return json::read_record(node, tool::args_shape("struct TaskOutputArgs"),
                           {json::required("task_id", out.task_id), json::optional("timeout_ms", out.timeout_ms)});
}

// mode is parsed by read_mode, which turns the word's index into any or all; out.mode starts as
// any.
json::Read<void> read_json(const json::Node& node, WaitTasksArgs& out) {
  auto mode = [&out](const json::Node& n) { return read_mode(n, out.mode); };
  return json::read_record(node, tool::args_shape("struct WaitTasksArgs"),
                           {json::required("task_ids", out.task_ids), json::defaulted("mode", mode),
                            json::optional("timeout_ms", out.timeout_ms)});
}

// Example: 120 dropped bytes and output "ok" from a task that exited with code 3 give the
// dropped-bytes notice, then "ok" followed by a newline, then "[exited(3)]".
std::string TaskOutputResult::text() const {
  std::string text;
  if (dropped_bytes != 0) text += fmt::format("[{} earlier bytes dropped — this is the tail]\n", dropped_bytes);
  // Empty output still produces a line of its own, so the status never appears alone.
  if (output.empty()) {
    text += "(no new output)\n";
  } else {
    text += output;
    // A newline is added only when it is missing, so the status bracket always starts its own
    // line.
    if (!output.ends_with('\n')) text += '\n';
  }
  text += fmt::format("[{}]", status);
  return text;
}

std::vector<protocol::ContentBlock> TaskOutputResult::render() const { return tool::text_content(text()); }

void write_json(json::Writer& w, const TaskOutputResult& out) {
  w.begin_object();
  json::write_field(w, "task_id", out.task_id);
  json::write_field(w, "status", out.status);
  json::write_field(w, "output", out.output);
  json::write_field(w, "dropped_bytes", out.dropped_bytes);
  w.end_object();
}

// One block per finished task, then one block listing the tasks still running. With neither, a
// single placeholder is returned, so the list is never empty.
std::vector<protocol::ContentBlock> WaitTasksOutput::render() const {
  std::vector<protocol::ContentBlock> blocks;
  for (const auto& f : finished) {
    blocks.push_back(protocol::ContentBlock::text(fmt::format("--- {} ---\n{}", f.task_id, f.text())));
  }
  if (!still_running.empty()) {
    blocks.push_back(protocol::ContentBlock::text(fmt::format("still running: {}", fmt::join(still_running, ", "))));
  }
  if (blocks.empty()) blocks.push_back(protocol::ContentBlock::text("nothing to wait for"));
  return blocks;
}

void write_json(json::Writer& w, const WaitTasksOutput& out) {
  w.begin_object();
  w.key("finished");
  w.begin_array();
  for (const auto& f : out.finished) write_json(w, f);
  w.end_array();
  json::write_field(w, "still_running", out.still_running);
  json::write_field(w, "timed_out", out.timed_out);
  w.end_object();
}

std::vector<protocol::ContentBlock> ListTasksOutput::render() const {
  if (tasks.empty()) return tool::text_content("no tasks are running");
  std::string text;
  for (const auto& t : tasks) {
    // Tasks are separated by newlines, and there is no trailing newline.
    if (!text.empty()) text += '\n';
    text += fmt::format("{} [{}] {} — {}", t.task_id, t.kind, t.status, t.description);
  }
  return tool::text_content(std::move(text));
}

void write_json(json::Writer& w, const ListTasksOutput& out) {
  w.begin_object();
  w.key("tasks");
  w.begin_array();
  for (const auto& t : out.tasks) {
    w.begin_object();
    json::write_field(w, "task_id", t.task_id);
    json::write_field(w, "kind", t.kind);
    json::write_field(w, "status", t.status);
    json::write_field(w, "description", t.description);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::vector<protocol::ContentBlock> KillTaskOutput::render() const {
  std::string text = fmt::format("killed {}", task_id);
  if (!output.empty()) text += "\n" + output;
  return tool::text_content(std::move(text));
}

void write_json(json::Writer& w, const KillTaskOutput& out) {
  w.begin_object();
  json::write_field(w, "task_id", out.task_id);
  json::write_field(w, "output", out.output);
  w.end_object();
}

std::string ListTasks::description(const tool::ListToolsContext&) const {
  return "List every background command and subagent this session has started, with its id, what it is doing, and "
         "whether it is still running.";
}
tool::ToolCapabilities ListTasks::capabilities() const { return kReadCaps; }

// Snapshots come in source order and are not sorted. kind is copied out of its string_view, and
// status is the state's label.
tool::ToolResultOf<ListTasksOutput> ListTasks::run(ListTasksArgs, tool::ToolCallContext) const {
  ListTasksOutput out;
  for (auto& s : all_snapshots(sources_)) {
    out.tasks.push_back({std::move(s.id), std::string(s.kind), s.state.label(), std::move(s.description)});
  }
  return out;
}

std::string TaskOutputTool::description(const tool::ListToolsContext&) const {
  return "Read what a background task has produced since you last read it, and whether it is still running. Each "
         "read consumes what it returns, so poll rather than re-reading. Set `timeout_ms` to wait for the task to "
         "finish instead of returning immediately.";
}
// Advertises kCapMs, the same cap deadline_after applies when the context gives no limit.
tool::ToolCapabilities TaskOutputTool::capabilities() const {
  auto caps = kReadCaps;
  caps.timeout_ms = kCapMs;
  return caps;
}

// Without timeout_ms the task is read at once. With it, each round checks the deadline, then
// cancellation, then the snapshot, then sleeps. A deadline reached is not an error: the call still
// returns the output read so far, with status running.
tool::ToolResultOf<TaskOutputResult> TaskOutputTool::run(TaskOutputArgs args, tool::ToolCallContext ctx) const {
  auto source = owner_of(sources_, args.task_id);
  if (!source) return std::unexpected(no_such_task(args.task_id));
  if (args.timeout_ms) {
    const auto deadline = deadline_after(*args.timeout_ms, ctx);
    for (;;) {
      if (steady_clock::now() >= deadline) break;
      if (ctx.cancelled()) return std::unexpected(tool::ToolError::cancelled());
      if (finished(source->snapshot(args.task_id))) break;
      if (!pause(ctx.cancel)) return std::unexpected(tool::ToolError::cancelled());
    }
  }
  // The task is snapshotted again because its state may have changed since the loop. A source that
  // no longer knows the id gives no_such_task here.
  auto snapshot = source->snapshot(args.task_id);
  if (!snapshot) return std::unexpected(no_such_task(args.task_id));
  return read_task(*source, args.task_id, *snapshot);
}

std::string WaitTasks::description(const tool::ListToolsContext&) const {
  return "Wait for several background tasks at once. `mode: any` returns when the first one finishes, `mode: all` "
         "when every one has. Returns each finished task's output, so a separate `task_output` call is not needed "
         "for the ones it reports.";
}
tool::ToolCapabilities WaitTasks::capabilities() const {
  auto caps = kReadCaps;
  caps.timeout_ms = kCapMs;
  return caps;
}

// Every id is resolved before any waiting, so a single unknown id fails the whole call at once.
tool::ToolResultOf<WaitTasksOutput> WaitTasks::run(WaitTasksArgs args, tool::ToolCallContext ctx) const {
  std::vector<std::shared_ptr<TaskSource>> owners;
  for (const auto& id : args.task_ids) {
    auto source = owner_of(sources_, id);
    if (!source) return std::unexpected(no_such_task(id));
    owners.push_back(std::move(source));
  }
  // An omitted timeout becomes 30000 ms before deadline_after applies its cap.
  const auto deadline = deadline_after(args.timeout_ms.value_or(kDefaultWaitMs), ctx);
  WaitTasksOutput out;
  // An empty id list skips the wait, and the result renders as nothing to wait for.
  while (!args.task_ids.empty()) {
    std::size_t done = 0;
    // owners[i] pairs with task_ids[i]. Example: with three ids of which one has finished, any
    // stops here while all keeps polling.
    for (std::size_t i = 0; i < owners.size(); ++i) done += finished(owners[i]->snapshot(args.task_ids[i])) ? 1 : 0;
    if (args.mode == WaitMode::any ? done >= 1 : done == owners.size()) break;
    // The deadline is tested after the mode test, so if the mode is satisfied in the last round,
    // timed_out stays false.
    if (steady_clock::now() >= deadline) {
      out.timed_out = true;
      break;
    }
    // If ctx.cancelled() is already true, the call returns before sleeping.
    if (ctx.cancelled() || !pause(ctx.cancel)) return std::unexpected(tool::ToolError::cancelled());
  }
  // A fresh snapshot per id catches tasks that finished after the last round. Ids whose snapshot
  // has vanished appear in neither list. Running tasks keep their unread output. A duplicated id
  // that has finished has its output taken on the first read, so the second read gets no new
  // output.
  for (std::size_t i = 0; i < owners.size(); ++i) {
    const std::string& id = args.task_ids[i];
    auto snapshot = owners[i]->snapshot(id);
    if (!snapshot) continue;
    if (snapshot->state.is_running()) {
      out.still_running.push_back(id);
    } else {
      out.finished.push_back(read_task(*owners[i], id, *snapshot));
    }
  }
  return out;
}

std::string KillTask::description(const tool::ListToolsContext&) const {
  return "Stop a background command or subagent. Succeeds whether or not it was still running, and returns whatever "
         "output had not been read yet.";
}
// Same base capabilities, but with kind Execute because the call stops a task.
tool::ToolCapabilities KillTask::capabilities() const {
  auto caps = kReadCaps;
  caps.kind = tool::ToolKind::Execute;
  return caps;
}

// A false result from kill is reported as no_such_task, just like a missing owner; a task that has
// already ended still counts as known. Output is taken after the kill, and its dropped-byte count
// is not carried into the result.
tool::ToolResultOf<KillTaskOutput> KillTask::run(KillTaskArgs args, tool::ToolCallContext) const {
  auto source = owner_of(sources_, args.task_id);
  if (!source || !source->kill(args.task_id)) return std::unexpected(no_such_task(args.task_id));
  KillTaskOutput out{args.task_id, {}};
  if (auto taken = source->take_output(args.task_id)) out.output = std::move(taken->text);
  return out;
}

// Every tool gets a copy of the same shared source pointers, so all of them see the same tasks.
std::vector<std::shared_ptr<tool::ToolDyn>> TaskTools::tools(const plugin_api::ExtensionContext&) {
  if (sources_.empty()) return {};
  return {tool::into_dyn(ListTasks(sources_)), tool::into_dyn(TaskOutputTool(sources_)),
          tool::into_dyn(WaitTasks(sources_)), tool::into_dyn(KillTask(sources_))};
}

// The source list moves into the contributor that the builder keeps.
void install(plugin_api::ExtensionRegistryBuilder& builder, TaskSources sources) {
  builder.add_tool_contributor(std::make_shared<TaskTools>(std::move(sources)));
}

}  // namespace vesk::tasks
