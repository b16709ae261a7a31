/*
 * Implements the core's test doubles. ScriptedProvider answers each stream call with the next
 * queued Script and falls back to `repeat` once the queue is empty. MemoryTranscript keeps events
 * in memory and can refuse chosen record kinds. FakeTool counts its runs, and Reviewer remembers
 * every request it was asked. Rig hands all of these to a SessionBuilder together with fixed
 * prompt sources.
 */
#include "core/test_fakes.hpp"

#include <nlohmann/json.hpp>

namespace vesk::core::testing {

// Refuses to open and has no items, so `open_error` is all a test of this script exercises.
Script fails(ProviderError e) { return Script{std::move(e), {}, {}}; }
Script reply(std::vector<StreamItem> items) { return Script{std::nullopt, std::move(items), {}}; }
// A plain answer: one text delta followed by Done with EndTurn.
Script text_reply(std::string text) {
  return reply({StreamChunk{StreamChunk::TextDelta{std::move(text)}},
                StreamChunk{StreamChunk::Done{protocol::StopReason::EndTurn}}});
}
// Each call becomes start, args delta and end under ids c1, c2, … in call order, and one Done with
// ToolUse closes the reply, so two calls yield seven items.
Script tool_reply(std::vector<std::pair<std::string, std::string>> calls) {
  std::vector<StreamItem> items;
  int n = 0;
  for (auto& [name, args] : calls) {
    protocol::ToolCallId id("c" + std::to_string(++n));
    items.push_back(StreamChunk{StreamChunk::ToolCallStart{id, name}});
    items.push_back(StreamChunk{StreamChunk::ToolCallArgsDelta{id, args}});
    items.push_back(StreamChunk{StreamChunk::ToolCallEnd{id}});
  }
  items.push_back(StreamChunk{StreamChunk::Done{protocol::StopReason::ToolUse}});
  return reply(std::move(items));
}

// A turn that is already cancelled is not recorded in `requests`; every other call is recorded
// before the scripts are consulted, so a test can still inspect a request that found them
// exhausted.
std::expected<provider_api::ChunkStreamPtr, ProviderError> ScriptedProvider::stream(provider_api::ModelRequest request,
                                                                                      support::CancelToken cancel) {
  // As the wire client: nothing is sent for a turn already cancelled.
  if (cancel.cancelled()) return std::unexpected(ProviderError::cancelled());
  std::lock_guard lock(mutex_);
  requests.push_back(std::move(request));
  // A copy of `repeat` is queued on each empty call, so it answers every further request.
  if (scripts.empty()) {
    if (!repeat) return std::unexpected(ProviderError::invalid_request("script exhausted"));
    scripts.push_back(*repeat);
  }
  Script s = std::move(scripts.front());
  scripts.pop_front();
  // An open error outranks any items, so no stream is made.
  if (s.open_error) return std::unexpected(*s.open_error);
  return std::make_unique<Stream>(std::move(s));
}
std::expected<std::vector<provider_api::ModelInfo>, ProviderError> ScriptedProvider::list_models(support::CancelToken) {
  return std::vector<provider_api::ModelInfo>{};
}

// After the last item this returns nullopt without calling `before`.
std::optional<StreamItem> ScriptedProvider::Stream::next() {
  if (at >= script.items.size()) return std::nullopt;
  if (script.before) script.before(at);
  return script.items[at++];
}

std::expected<void, RolloutError> MemoryTranscript::append(protocol::SessionEvent event) {
  const std::string kind(protocol::kind_word(event));
  // A refused kind is neither stored nor reported to `on_step`.
  if (fail_kinds.contains(kind)) {
    return std::unexpected(RolloutError::io("/sessions/rollout.jsonl", "no room for " + kind,
                                            std::make_error_code(std::errc::no_space_on_device)));
  }
  if (on_step) on_step("record " + kind);
  events.push_back(std::move(event));
  return {};
}
std::expected<void, RolloutError> MemoryTranscript::sync() {
  if (on_step) on_step("records synced");
  return {};
}
std::vector<std::string> MemoryTranscript::kinds() const {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(protocol::kind_word(e));
  return out;
}

FakeTool::FakeTool(std::string id, tool::ToolKind kind, tool::ApprovalRequirement approval) : id_(std::move(id)) {
  caps_.kind = kind;
  caps_.approval = approval;
}
tool::ToolId FakeTool::id() const { return id_; }
std::string FakeTool::description(const tool::ListToolsContext&) const { return "fake " + id_; }
tool::ToolCapabilities FakeTool::capabilities() const { return caps_; }
// The requirement is fixed per tool, whatever the path or arguments.
tool::ApprovalRequirement FakeTool::call_approval(const paths::AbsPath&, const support::JsonValue&) const {
  return caps_.approval;
}
bool FakeTool::should_list(const tool::ListToolsContext&) const { return true; }
support::JsonValue FakeTool::input_schema() const { return nlohmann::ordered_json::object(); }
std::expected<tool::TypedToolOutput, tool::ToolError> FakeTool::call(tool::ToolCallContext ctx,
                                                                     support::JsonValue) const {
  // The counter is a shared_ptr, so copies of the tool share one count; it rises even when `body`
  // fails.
  ++*runs;
  if (body) return body(ctx);
  // Without a body, a call yields the text "ran <id>" and the JSON {"ran": id}.
  return tool::TypedToolOutput{id_, tool::text_content("ran " + id_), nlohmann::ordered_json{{"ran", id_}}};
}

std::vector<std::shared_ptr<tool::ToolDyn>> Tools::tools(const plugin_api::ExtensionContext&) { return list; }

bool Reviewer::automatic() const { return automatic_; }
bool Reviewer::on_request() const { return on_request_; }
std::optional<plugin_api::ApprovalDecision> Reviewer::review(const plugin_api::ExtensionContext&,
                                                             const plugin_api::ApprovalRequest& request) {
  asked.push_back(request);
  // Without `decide`, every request is allowed, after being recorded in `asked`.
  if (decide) return decide(request);
  return plugin_api::ApprovalDecision::allow();
}

paths::AbsPath tmp_root() { return *paths::AbsPath::from_bytes("/tmp"); }

SessionConfig test_config() {
  return SessionConfig{"fake", "m1", tmp_root(), tmp_root(), std::nullopt, 4, 128000, 80, {}, false, 1000,
                       ApprovalPolicy::on_request, std::nullopt, std::nullopt};
}

std::unique_ptr<Session> Rig::build(std::shared_ptr<auth_api::AuthProvider> auth) {
  auto s = builder(std::move(auth)).build();
  // A failed build yields nullptr and discards the error.
  return s ? std::move(*s) : nullptr;
}

SessionBuilder Rig::builder(std::shared_ptr<auth_api::AuthProvider> auth) {
  SessionBuilder b;
  b.config = config;
  b.provider = provider;
  b.auth = std::move(auth);
  b.transcript = transcript;
  b.clock = clock;
  b.open_checkpoints = open_checkpoints;
  b.resumed = resumed;
  // The Rig's extensions move into the builder, so tools must be added before builder() or build()
  // is called.
  b.extensions = std::move(extensions).build();
  // No instruction files and a bare "Environment:" fragment keep test prompts independent of the
  // files under the test root.
  b.prompt_sources.instructions = [](const paths::AbsPath&, const paths::AbsPath&) {
    return std::expected<std::vector<workspace::InstructionFile>, workspace::WorkspaceError>{};
  };
  b.prompt_sources.environment = [](const paths::AbsPath&, const paths::AbsPath&) {
    return std::string("Environment:");
  };
  return b;
}

// Each tool gets its own contributor; if the same id is added twice, the later contributor's tool
// replaces the earlier one in the turn's ToolSet.
std::shared_ptr<FakeTool> add_tool(Rig& rig, std::string id, tool::ToolKind kind) {
  auto tool = std::make_shared<FakeTool>(std::move(id), kind);
  auto contributor = std::make_shared<Tools>();
  contributor->list = {tool};
  rig.extensions.add_tool_contributor(contributor);
  return tool;
}

protocol::Message user(std::string text) { return protocol::Message::of_text(protocol::Role::user, std::move(text)); }

}  // namespace vesk::core::testing
