/*
 * Gives a parent session's model the spawn_agent and collect_agent tools, and feeds uncollected
 * reports into the next model call. It also defines each tool's argument schema and parsing, and
 * how its output is rendered as text and JSON. spawn_agent trims the task, normalises the title,
 * asks the host to spawn, records a SubagentStart, and can collect the report at once.
 * collect_agent picks the ids to wait on, clamps the wait and calls collect_within. Every report
 * handed out, whether by either tool or by CompletedReports, goes through record_end, so the
 * transcript holds its end record. Host errors become tool errors with fixed codes through
 * tool_error.
 */
#include "subagent/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"
#include "tool/schema.hpp"

namespace vesk::subagent {

namespace {

namespace json = support::json;

// The shortest wait collect_agent will use; the description also quotes it to the model.
constexpr std::uint64_t kMinWaitMs = 10000;
constexpr std::size_t kTitleWords = 6;

// Each SubagentError kind maps to a fixed error code. Cancelled, and any kind not listed, falls
// out of the switch and becomes "cancelled".
tool::ToolError tool_error(const SubagentError& error) {
  switch (error.kind) {
    case SubagentError::Kind::Unconfigured:
      return tool::ToolError::custom("subagents_unavailable", error.message());
    case SubagentError::Kind::NoSuchAgent:
      return tool::ToolError::custom("no_such_subagent", error.message());
    case SubagentError::Kind::Lost:
      return tool::ToolError::custom("subagent_lost", error.message());
    case SubagentError::Kind::NotKept:
      return tool::ToolError::custom("subagent_report_not_kept", error.message());
    case SubagentError::Kind::Cancelled:
      break;
  }
  return tool::ToolError::custom("cancelled", error.message());
}

// The first six words, single-spaced; none when there is no word.
std::optional<std::string> normalise_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  std::vector<std::string> words;
  std::string word;
  std::string_view rest = *title;
  std::size_t at = 0;
  // Walks the text one code point at a time. A byte that does not decode counts as a one-byte
  // non-space piece, so it stays in the word and the loop still moves forward. For example, "  fix
  // the build " gives the words fix, the, build.
  while (at < rest.size()) {
    auto decoded = support::utf8::decode_at(rest, at);
    const std::size_t len = decoded ? decoded->length : 1;
    if (decoded && support::utf8::is_white_space(decoded->code_point)) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.append(rest.substr(at, len));
    }
    at += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  // A title made only of white space counts as no title at all.
  if (words.empty()) return std::nullopt;
  // Extra words are dropped: "a b c d e f g" becomes "a b c d e f".
  if (words.size() > kTitleWords) words.resize(kTitleWords);
  return fmt::format("{}", fmt::join(words, " "));
}

// With no turn id in the context, nothing is recorded for the report.
void record_end(const plugin_api::ExtensionContext& ctx, const AgentReport& report) {
  if (ctx.turn_id) ctx.record(end_event(*ctx.turn_id, report));
}

// Both tools share these capabilities apart from the kind, and approval follows the policy.
constexpr tool::ToolCapabilities caps(tool::ToolKind kind) {
  return {std::nullopt, true, tool::ApprovalRequirement::ByPolicy, kind};
}

}  // namespace

// `wait` defaults to false here, which matches the struct default and the `defaulted` read below.
tool::ArgsSchema SpawnAgentArgs::schema() {
  return {.title = "SpawnAgentArgs",
          .properties = {
              tool::text_property("task",
                                  "The complete instruction for the subagent. It shares no history with this "
                                  "conversation, so everything it needs must be stated here."),
              tool::optional_text_property("title", "A short task title of 3–6 words for the subagent list."),
              tool::bool_property("wait",
                                  "Wait for the result instead of returning a handle. Leave this off only when several "
                                  "genuinely independent tasks benefit from parallelism.",
                                  false),
          }};
}

tool::ArgsSchema CollectAgentArgs::schema() {
  return {.title = "CollectAgentArgs",
          .properties = {
              tool::optional_text_property("agent_id",
                                           "Which subagent to collect. Omit to wait for whichever of the outstanding "
                                           "ones finishes first."),
              tool::timeout_property("How long to wait, in milliseconds, before the turn comes back with "
                                            "whatever finished. Clamped to what this deployment allows."),
          }};
}

// Only `task` is required; a missing `wait` keeps its false default.
json::Read<void> read_json(const json::Node& node, SpawnAgentArgs& out) {
  return json::read_record(node, tool::args_shape("struct SpawnAgentArgs"),
                           {json::required("task", out.task), json::optional("title", out.title),
                            json::defaulted("wait", out.wait)});
}

// Both fields may be missing. With no agent_id, run waits on every outstanding subagent, and with
// no timeout_ms it uses the configured collect timeout.
json::Read<void> read_json(const json::Node& node, CollectAgentArgs& out) {
  return json::read_record(node, tool::args_shape("struct CollectAgentArgs"),
                           {json::optional("agent_id", out.agent_id), json::optional("timeout_ms", out.timeout_ms)});
}

// Tokens are input plus output usage, so 1200 input and 300 output count as 1500.
ReportedAgent ReportedAgent::of(const AgentReport& report) {
  return {report.agent_id, std::string(status_text(report.status)), report.summary,
          report.usage.input_tokens + report.usage.output_tokens};
}

// The text is the id, the status in brackets and the token count in parentheses, with the summary
// on the next line.
std::string ReportedAgent::text() const { return fmt::format("{} [{}] ({} tokens)\n{}", agent_id, status, tokens, summary); }

void write_json(json::Writer& w, const ReportedAgent& out) {
  w.begin_object();
  json::write_field(w, "agent_id", out.agent_id);
  json::write_field(w, "status", out.status);
  json::write_field(w, "summary", out.summary);
  json::write_field(w, "tokens", out.tokens);
  w.end_object();
}

// A handle tells the model that the report arrives by itself later; a finished run shows the
// report text.
std::vector<protocol::ContentBlock> SpawnAgentOutput::render() const {
  if (const auto* started = std::get_if<Started>(&value)) {
    return tool::text_content(fmt::format(
        "{} started. Its result is delivered automatically before a subsequent model request; call `collect_agent` "
        "to wait for it.",
        started->agent_id));
  }
  return tool::text_content(std::get<ReportedAgent>(value).text());
}

// The variant becomes an object with a single key, "Started" or "Finished", naming which case it
// holds.
void write_json(json::Writer& w, const SpawnAgentOutput& out) {
  w.begin_object();
  if (const auto* started = std::get_if<SpawnAgentOutput::Started>(&out.value)) {
    w.key("Started");
    w.begin_object();
    json::write_field(w, "agent_id", started->agent_id);
    w.end_object();
  } else {
    w.key("Finished");
    write_json(w, std::get<ReportedAgent>(out.value));
  }
  w.end_object();
}

std::vector<protocol::ContentBlock> CollectAgentOutput::render() const {
  // This fixed text is used only when there is no report and nothing is pending.
  if (agents.empty() && pending.empty()) return tool::text_content("No subagents were outstanding.");
  std::vector<std::string> pieces;
  for (const auto& a : agents) pieces.push_back(a.text());
  // Pending ids are listed after the reports, and every piece is separated from the next by a
  // blank line.
  if (!pending.empty()) {
    pieces.push_back(fmt::format(
        "Still running: {}. Do independent work if available; otherwise use a long `collect_agent` wait if these "
        "results are needed to finish the task. Do not repeatedly use short waits or end the turn while required "
        "results are pending. Completion does not start a new parent turn.",
        fmt::join(pending, ", ")));
  }
  return tool::text_content(fmt::format("{}", fmt::join(pieces, "\n\n")));
}

void write_json(json::Writer& w, const CollectAgentOutput& out) {
  w.begin_object();
  w.key("agents");
  w.begin_array();
  for (const auto& a : out.agents) write_json(w, a);
  w.end_array();
  json::write_field(w, "pending", out.pending);
  json::write_field(w, "timed_out", out.timed_out);
  w.end_object();
}

// The text quotes the host's max_concurrent limit, so the model sees the configured number.
std::string SpawnAgent::description(const tool::ListToolsContext&) const {
  return fmt::format(
      "Start a subagent for substantial, independent work whose intermediate output you do not need in this "
      "conversation. Use the direct tools yourself for routine reading, searching, editing, or small fixes; "
      "delegation adds another model call and is not a default. A subagent is useful for an isolated large "
      "investigation or an approach that may be discarded.\n\n"
      "The subagent is a fresh session with the same tools and workspace, shares none of this conversation, and "
      "cannot start subagents of its own, so state the task completely. Up to {} run at once; further ones wait "
      "their turn. Set `wait` to block for the result, or leave it off only when starting several genuinely "
      "independent tasks that benefit from parallelism; otherwise wait for the result. Finished reports are "
      "delivered automatically before the next model request. Use `collect_agent` to wait for outstanding work; it "
      "returns whichever finishes first rather than blocking on the slowest.",
      host_->limits().max_concurrent);
}

// A command kind: the subagent runs commands, so the turn's snapshot is
// taken first and the policy asks as for one.
tool::ToolCapabilities SpawnAgent::capabilities() const {
  // Uses the Execute kind with a stated reason, so the policy treats a spawn like running a
  // command.
  tool::ToolCapabilities out = caps(tool::ToolKind::Execute);
  out.asks_because = "starts a subagent";
  return out;
}

tool::ToolResultOf<SpawnAgentOutput> SpawnAgent::run(SpawnAgentArgs args, tool::ToolCallContext call) const {
  // A task that is empty after trimming is refused before the host is asked to spawn anything.
  std::string task(support::utf8::trim_white_space(args.task));
  if (task.empty()) {
    return std::unexpected(
        tool::ToolError::custom("empty_task", "a subagent needs a task; it shares no history to infer one from"));
  }
  auto title = normalise_title(args.title);
  // The call's cancel token and the turn id go to the host with the task, so the spawning turn's
  // cancel can reach the run.
  auto id = host_->spawn_titled(ctx_.session_id, task, title, call.cancel, ctx_.turn_id);
  if (!id) return std::unexpected(tool_error(id.error()));
  // The start is recorded only after a successful spawn and only when there is a turn id. The
  // restore takes its task and title from these start records.
  if (ctx_.turn_id) ctx_.record(protocol::events::SubagentStart{*ctx_.turn_id, *id, task, title});
  // Without `wait`, the report arrives later through collect_agent or CompletedReports.
  if (!args.wait) return SpawnAgentOutput{SpawnAgentOutput::Started{*id}};
  // With `wait`, this blocks until the report comes or the call is cancelled, and the end is
  // recorded here instead.
  auto report = host_->collect(*id, call.cancel);
  if (!report) return std::unexpected(tool_error(report.error()));
  record_end(ctx_, *report);
  return SpawnAgentOutput{ReportedAgent::of(*report)};
}

std::string CollectAgent::description(const tool::ListToolsContext&) const {
  const auto& limits = host_->limits();
  // Quotes the default, minimum and maximum waits that run's clamp applies.
  return fmt::format(
      "Wait for subagents started by `spawn_agent` and return the reports of those that finish. Name one with "
      "`agent_id`, or omit it to wait on every outstanding one at once — which is what you want after starting "
      "several, because whichever finishes first comes back without the slowest holding it up.\n\n"
      "The wait is bounded: after `timeout_ms` (default {}ms, minimum {}ms, at most {}ms) you get your turn back with "
      "whatever is done, and anything still running is listed as pending under its own id. Do independent work when "
      "available; otherwise block here for required reports using the default long wait. Avoid repeated short "
      "waits, and do not end the turn while required reports are pending: completion does not start a new parent "
      "turn. Waiting responds to user cancellation. A subagent is reported once; collecting a reported one again is "
      "an error, not a repeat.",
      limits.collect_timeout_millis, kMinWaitMs, limits.timeout_millis);
}

tool::ToolCapabilities CollectAgent::capabilities() const { return caps(tool::ToolKind::Other); }

tool::ToolResultOf<CollectAgentOutput> CollectAgent::run(CollectAgentArgs args, tool::ToolCallContext call) const {
  const auto& limits = host_->limits();
  // With no agent_id, every subagent the host still lists as outstanding is waited on.
  std::vector<std::string> ids = args.agent_id ? std::vector<std::string>{*args.agent_id} : host_->outstanding();
  // The upper bound is at least kMinWaitMs, so std::clamp always gets lo <= hi. A request of 2000
  // becomes 10000. With a 600000 limit, 900000 becomes 600000. If the limit is set to 5000, every
  // request becomes 10000.
  const std::uint64_t wait = std::clamp(args.timeout_ms.value_or(limits.collect_timeout_millis), kMinWaitMs,
                                        std::max(limits.timeout_millis, kMinWaitMs));
  auto collected = host_->collect_within(ids, std::chrono::milliseconds(wait), call.cancel);
  if (!collected) return std::unexpected(tool_error(collected.error()));
  CollectAgentOutput out;
  for (const auto& report : collected->reports) {
    record_end(ctx_, report);
    out.agents.push_back(ReportedAgent::of(report));
  }
  out.pending = std::move(collected->pending);
  // The call counts as timed out only when no report came back and something is still pending. A
  // partial result does not count, and nothing outstanding gives false.
  out.timed_out = out.agents.empty() && !out.pending.empty();
  return out;
}

std::vector<std::shared_ptr<tool::ToolDyn>> SubagentTools::tools(const plugin_api::ExtensionContext& ctx) {
  // A child cannot start or collect subagents of its own.
  if (!host_->attached() || host_->is_child(ctx.session_id)) return {};
  return {tool::into_dyn(SpawnAgent(host_, ctx)), tool::into_dyn(CollectAgent(host_, ctx))};
}

std::vector<plugin_api::ContextFragment> CompletedReports::contribute_step_context(
    const plugin_api::ExtensionContext& ctx) {
  // Child sessions get no reports, in the same way they get no tools.
  if (host_->is_child(ctx.session_id)) return {};
  std::vector<plugin_api::ContextFragment> fragments;
  // Each ready report is recorded as an end event and added as a fragment keyed by its agent id.
  // Once collect_ready has handed it out, the host does not report it again.
  for (const auto& report : host_->collect_ready()) {
    record_end(ctx, report);
    fragments.push_back({fmt::format("subagent-result/{}", report.agent_id),
                         fmt::format("Subagent {}", ReportedAgent::of(report).text()), 100});
  }
  return fragments;
}

std::shared_ptr<SubagentHost> install(plugin_api::ExtensionRegistryBuilder& builder,
                                      config_types::SubagentLimits limits) {
  // The tools and the contributor share one host; the caller must still attach the parent's
  // builder to it.
  auto host = std::make_shared<SubagentHost>(limits);
  builder.add_context_contributor(std::make_shared<CompletedReports>(host));
  builder.add_tool_contributor(std::make_shared<SubagentTools>(host));
  return host;
}

}  // namespace vesk::subagent
