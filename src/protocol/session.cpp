// Transcript lines. Written: `at`, `kind`, then the kind's fields in order, with
// optional fields left out or written as null as each kind says. Read: keys in
// any order, fields of other kinds (or of later versions) ignored.
#include "protocol/session.hpp"

#include <nlohmann/json.hpp>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace vesk::protocol {

namespace json = support::json;

namespace {

using namespace events;  // NOLINT(google-build-using-namespace): one reader per kind below

// The envelope keys sit in the same object as the event's fields. They are passed as also_known to
// every event's record read.
constexpr std::string_view kEnvelopeKeys[] = {"at", "kind"};

// Each reader below takes a const node, or a node given up (`N` is then
// json::Node) whose strings it moves into the event.
template <class N>
json::Read<void> fields(N&& node, std::initializer_list<json::Field> list) {
  // Every kind reports errors as "struct SessionEvent" rather than by its own kind.
  return json::read_record(std::forward<N>(node), {.expecting = "struct SessionEvent", .also_known = kEnvelopeKeys},
                           list);
}

// There is one reader per kind. required fields must be present and optional ones may be missing.
// Forwarding N lets a node that was given up move its strings in; a const node is read by copy.
template <class N>
json::Read<void> read_event(N&& node, SessionStart& e) {
  return fields(std::forward<N>(node), {json::required("cwd", e.cwd), json::required("provider", e.provider),
                                        json::required("model", e.model), json::optional("parent", e.parent)});
}
template <class N>
json::Read<void> read_event(N&& node, TurnStart& e) {
  return fields(std::forward<N>(node), {json::required("turn", e.turn), json::required("input", e.input),
                                        json::optional("approval_policy", e.approval_policy)});
}
template <class N>
json::Read<void> read_event(N&& node, ModelRequest& e) {
  return fields(std::forward<N>(node),
                {json::required("turn", e.turn), json::required("messages", e.messages),
                 json::required("tools", e.tools), json::optional("reasoning_effort", e.reasoning_effort),
                 json::optional("model", e.model), json::optional("next_user_turn", e.next_user_turn)});
}
template <class N>
json::Read<void> read_event(N&& node, ModelResponse& e) {
  return fields(std::forward<N>(node),
                {json::required("turn", e.turn), json::required("message", e.message),
                 json::required("stop_reason", e.stop_reason), json::required("usage", e.usage)});
}
template <class N>
json::Read<void> read_event(N&& node, ToolCallStart& e) {
  return fields(std::forward<N>(node), {json::required("turn", e.turn), json::required("call", e.call)});
}
template <class N>
json::Read<void> read_event(N&& node, ToolCallEnd& e) {
  return fields(std::forward<N>(node), {json::required("turn", e.turn), json::required("result", e.result)});
}
template <class N>
json::Read<void> read_event(N&& node, HostedToolCall& e) {
  return fields(std::forward<N>(node),
                {json::required("turn", e.turn), json::required("name", e.name), json::optional("query", e.query)});
}
template <class N>
json::Read<void> read_event(N&& node, GuardianReview& e) {
  return fields(std::forward<N>(node),
                {json::required("turn", e.turn), json::required("tool_name", e.tool_name),
                 json::required("model", e.model), json::required("allow", e.allow), json::optional("reason", e.reason),
                 json::optional("command", e.command), json::optional("justification", e.justification)});
}
// Unlike most kinds, turn is optional here. The writer leaves it out when absent.
template <class N>
json::Read<void> read_event(N&& node, ContextFragment& e) {
  return fields(std::forward<N>(node),
                {json::optional("turn", e.turn), json::required("name", e.name), json::required("text", e.text)});
}
template <class N>
json::Read<void> read_event(N&& node, ContextMessage& e) {
  return fields(std::forward<N>(node),
                {json::required("turn", e.turn), json::required("name", e.name), json::required("message", e.message)});
}
template <class N>
json::Read<void> read_event(N&& node, Compacted& e) {
  return fields(std::forward<N>(node), {json::required("turn", e.turn), json::required("summary", e.summary),
                                        json::required("removed_messages", e.removed_messages)});
}
template <class N>
json::Read<void> read_event(N&& node, TurnEnd& e) {
  return fields(std::forward<N>(node), {json::required("turn", e.turn), json::required("stop_reason", e.stop_reason),
                                        json::required("usage", e.usage)});
}
template <class N>
json::Read<void> read_event(N&& node, SubagentStart& e) {
  return fields(std::forward<N>(node), {json::required("turn", e.turn), json::required("agent", e.agent),
                                        json::required("task", e.task), json::optional("title", e.title)});
}
template <class N>
json::Read<void> read_event(N&& node, SubagentEnd& e) {
  return fields(std::forward<N>(node), {json::required("turn", e.turn), json::required("agent", e.agent),
                                        json::optional("session", e.session), json::required("status", e.status),
                                        json::required("summary", e.summary), json::required("usage", e.usage)});
}
template <class N>
json::Read<void> read_event(N&& node, Checkpoint& e) {
  return fields(std::forward<N>(node), {json::required("turn", e.turn), json::required("user_turn", e.user_turn),
                                        json::required("snapshot", e.snapshot)});
}
// Rewound has no turn. removed_messages and restored_files are defaulted, so a line without them
// still reads. The writer always writes removed_messages but leaves out an empty restored_files
// list.
template <class N>
json::Read<void> read_event(N&& node, Rewound& e) {
  return fields(
      std::forward<N>(node),
      {json::required("scope", e.scope), json::optional("history", e.history), json::required("prompt", e.prompt),
       json::defaulted("removed_messages", e.removed_messages), json::defaulted("restored_files", e.restored_files),
       json::optional("undo", e.undo), json::optional("next_user_turn", e.next_user_turn)});
}
// turn may be missing on read. The writer still writes it, as null, so both forms read back.
template <class N>
json::Read<void> read_event(N&& node, Error& e) {
  return fields(std::forward<N>(node), {json::optional("turn", e.turn), json::required("message", e.message)});
}

using json::write_field;
using json::write_optional_field;

// Each writer emits its fields in a fixed order after the kind. write_optional_field leaves an
// absent field out.
void write_event(json::Writer& w, const SessionStart& e) {
  write_field(w, "cwd", e.cwd);
  write_field(w, "provider", e.provider);
  write_field(w, "model", e.model);
  write_optional_field(w, "parent", e.parent);
}
void write_event(json::Writer& w, const TurnStart& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "input", e.input);
  write_optional_field(w, "approval_policy", e.approval_policy);
}
void write_event(json::Writer& w, const ModelRequest& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "messages", e.messages);
  write_field(w, "tools", e.tools);
  write_optional_field(w, "reasoning_effort", e.reasoning_effort);
  write_optional_field(w, "model", e.model);
  write_optional_field(w, "next_user_turn", e.next_user_turn);
}
void write_event(json::Writer& w, const ModelResponse& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "message", e.message);
  write_field(w, "stop_reason", e.stop_reason);
  write_field(w, "usage", e.usage);
}
void write_event(json::Writer& w, const ToolCallStart& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "call", e.call);
}
void write_event(json::Writer& w, const ToolCallEnd& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "result", e.result);
}
void write_event(json::Writer& w, const HostedToolCall& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "name", e.name);
  write_optional_field(w, "query", e.query);
}
void write_event(json::Writer& w, const GuardianReview& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "tool_name", e.tool_name);
  write_field(w, "model", e.model);
  write_field(w, "allow", e.allow);
  write_optional_field(w, "reason", e.reason);
  write_optional_field(w, "command", e.command);
  write_optional_field(w, "justification", e.justification);
}
void write_event(json::Writer& w, const ContextFragment& e) {
  write_optional_field(w, "turn", e.turn);
  write_field(w, "name", e.name);
  write_field(w, "text", e.text);
}
void write_event(json::Writer& w, const ContextMessage& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "name", e.name);
  write_field(w, "message", e.message);
}
void write_event(json::Writer& w, const Compacted& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "summary", e.summary);
  write_field(w, "removed_messages", e.removed_messages);
}
void write_event(json::Writer& w, const TurnEnd& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "stop_reason", e.stop_reason);
  write_field(w, "usage", e.usage);
}
void write_event(json::Writer& w, const SubagentStart& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "agent", e.agent);
  write_field(w, "task", e.task);
  write_optional_field(w, "title", e.title);
}
// session is optional on read, so lines that leave it out and lines that write null both read.
void write_event(json::Writer& w, const SubagentEnd& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "agent", e.agent);
  write_field(w, "session", e.session);  // null when absent
  write_field(w, "status", e.status);
  write_field(w, "summary", e.summary);
  write_field(w, "usage", e.usage);
}
void write_event(json::Writer& w, const Checkpoint& e) {
  write_field(w, "turn", e.turn);
  write_field(w, "user_turn", e.user_turn);
  write_field(w, "snapshot", e.snapshot);
}
void write_event(json::Writer& w, const Rewound& e) {
  write_field(w, "scope", e.scope);
  write_optional_field(w, "history", e.history);
  write_field(w, "prompt", e.prompt);
  write_field(w, "removed_messages", e.removed_messages);
  // An empty list is left out. The reader's default fills it back in.
  if (!e.restored_files.empty()) write_field(w, "restored_files", e.restored_files);
  write_optional_field(w, "undo", e.undo);
  write_optional_field(w, "next_user_turn", e.next_user_turn);
}
void write_event(json::Writer& w, const Error& e) {
  write_field(w, "turn", e.turn);  // null when absent
  write_field(w, "message", e.message);
}

// Reads the event's kind and fields from an object whose other keys are ignored.
template <std::size_t I = 0, class N>
json::Read<void> read_kind(N&& node, std::size_t kind, SessionEvent& out) {
  if constexpr (I < std::variant_size_v<SessionEvent>) {
    if (kind != I) return read_kind<I + 1>(std::forward<N>(node), kind, out);
    // The event is built separately and assigned only on success, so a failed read leaves out
    // untouched.
    std::variant_alternative_t<I, SessionEvent> event{};
    if (auto r = read_event(std::forward<N>(node), event); !r) return r;
    out = std::move(event);
    return {};
  } else {
    return {};
  }
}

// Writes kind and then the event's fields into an object the caller has opened. write_line puts
// "at" before them.
void write_members(json::Writer& w, const SessionEvent& event) {
  w.key("kind");
  w.string(kind_word(event));
  std::visit([&](const auto& e) { write_event(w, e); }, event);
}

template <class N>
json::Read<void> read_tagged_event(N&& node, SessionEvent& out) {
  // The tag is looked up among kSessionEventKinds. Its index picks the variant alternative, and
  // the last argument names what a non-object input was expected to be.
  auto kind = json::read_tag(node, "kind", {.expecting = "", .words = kSessionEventKinds},
                             "internally tagged enum SessionEvent");
  if (!kind) return std::unexpected(std::move(kind.error()));
  // node is only read by read_tag, so it can still be forwarded here and have its strings moved.
  return read_kind(std::forward<N>(node), *kind, out);
}

}  // namespace

// The const overload copies strings out of the node, and the rvalue overload moves them.
json::Read<void> read_json(const json::Node& node, SessionEvent& out) { return read_tagged_event(node, out); }
json::Read<void> read_json(json::Node&& node, SessionEvent& out) { return read_tagged_event(std::move(node), out); }

void write_json(json::Writer& w, const SessionEvent& event) {
  w.begin_object();
  write_members(w, event);
  w.end_object();
}

// Reads RewindScope the same way as ReasoningEffort: the index of an exactly matched word in
// kRewindScopeWords becomes the enum value.
json::Read<void> read_json(const json::Node& node, RewindScope& out) {
  auto index = json::read_word(node, {.expecting = "enum RewindScope", .words = kRewindScopeWords});
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<RewindScope>(*index);
  return {};
}

void write_json(json::Writer& w, RewindScope scope) { w.string(word(scope)); }

// Writes one JSON object per line: "at", then "kind", then the kind's fields, ended by a newline.
std::string write_line(const SessionEventEnvelope& envelope) {
  json::Writer w;
  w.begin_object();
  json::write_field(w, "at", envelope.at);
  write_members(w, envelope.event);
  w.end_object();
  std::string line = w.take();
  line += '\n';
  return line;
}

// "at" is read first from the parsed object. The same node is then handed by move to the event
// reader.
json::Read<SessionEventEnvelope> read_line(std::string_view line) {
  auto node = json::parse(line);
  if (!node) return std::unexpected(std::move(node.error()));
  SessionEventEnvelope envelope;
  auto r = json::read_record(*node, {.expecting = "struct SessionEventEnvelope"}, {json::required("at", envelope.at)});
  // The node goes with this line: its strings (a reply can be 50 MB) move
  // into the event instead of being copied.
  if (r) r = read_json(std::move(*node), envelope.event);
  // Parse errors are returned as they are. Errors from reading the envelope or the event go
  // through locate with the line text first.
  if (!r) return std::unexpected(std::move(r.error().locate(line)));
  return envelope;
}

}  // namespace vesk::protocol
