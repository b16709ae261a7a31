// Session events: the records of a session's transcript (rollout.jsonl), one
// JSON object per line. The core and extensions make SessionEvents; the
// transcript appender writes each as a SessionEventEnvelope line with
// write_line(); resume, metadata and replays read lines back with read_line().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/ids.hpp"
#include "protocol/message.hpp"
#include "protocol/reasoning.hpp"
#include "protocol/tool.hpp"
#include "support/json_fwd.hpp"

namespace vesk::protocol {

// What a rewind restored.
enum class RewindScope : std::uint8_t { conversation, files, both };

inline constexpr std::array<std::string_view, 3> kRewindScopeWords = {"conversation", "files", "both"};

constexpr std::string_view word(RewindScope scope) { return kRewindScopeWords[static_cast<std::size_t>(scope)]; }

// One struct per kind, fields in the order they are written. `turn` is always
// the user turn during which the event happened.
namespace events {

struct SessionStart {
  std::string cwd;
  std::string provider;
  std::string model;
  std::optional<SessionId> parent;  // left out when absent
  friend bool operator==(const SessionStart&, const SessionStart&) = default;
};

struct TurnStart {
  TurnId turn;
  Message input;
  std::optional<std::string> approval_policy;  // left out when absent
  friend bool operator==(const TurnStart&, const TurnStart&) = default;
};

struct ModelRequest {
  TurnId turn;
  std::vector<Message> messages;  // the whole conversation on a turn's first call, else empty
  std::vector<std::string> tools;
  std::optional<ReasoningEffort> reasoning_effort;  // left out when absent
  std::optional<std::string> model;                 // left out when absent
  // With `messages`: the number the session's next user message takes; the
  // user messages among `messages` count back from it. Compaction leaves
  // fewer of them than were numbered. Left out when absent (older lines).
  std::optional<std::uint64_t> next_user_turn;
  friend bool operator==(const ModelRequest&, const ModelRequest&) = default;
};

struct ModelResponse {
  TurnId turn;
  Message message;
  StopReason stop_reason;
  Usage usage;
  friend bool operator==(const ModelResponse&, const ModelResponse&) = default;
};

struct ToolCallStart {
  TurnId turn;
  ToolCall call;
  friend bool operator==(const ToolCallStart&, const ToolCallStart&) = default;
};

struct ToolCallEnd {
  TurnId turn;
  ToolResult result;
  friend bool operator==(const ToolCallEnd&, const ToolCallEnd&) = default;
};

struct HostedToolCall {
  TurnId turn;
  std::string name;
  std::optional<std::string> query;  // left out when absent
  friend bool operator==(const HostedToolCall&, const HostedToolCall&) = default;
};

struct GuardianReview {
  TurnId turn;
  std::string tool_name;
  std::string model;
  bool allow = false;
  std::optional<std::string> reason;         // left out when absent
  std::optional<std::string> command;        // left out when absent
  std::optional<std::string> justification;  // left out when absent
  friend bool operator==(const GuardianReview&, const GuardianReview&) = default;
};

struct ContextFragment {
  std::optional<TurnId> turn;  // left out when absent
  std::string name;
  std::string text;
  friend bool operator==(const ContextFragment&, const ContextFragment&) = default;
};

struct ContextMessage {
  TurnId turn;
  std::string name;
  Message message;
  friend bool operator==(const ContextMessage&, const ContextMessage&) = default;
};

struct Compacted {
  TurnId turn;
  Message summary;
  std::uint64_t removed_messages = 0;
  friend bool operator==(const Compacted&, const Compacted&) = default;
};

struct TurnEnd {
  TurnId turn;
  StopReason stop_reason;
  Usage usage;
  friend bool operator==(const TurnEnd&, const TurnEnd&) = default;
};

struct SubagentStart {
  TurnId turn;
  std::string agent;
  std::string task;
  std::optional<std::string> title;  // left out when absent
  friend bool operator==(const SubagentStart&, const SubagentStart&) = default;
};

struct SubagentEnd {
  TurnId turn;
  std::string agent;
  std::optional<SessionId> session;  // written as null when absent
  std::string status;
  std::string summary;
  Usage usage;
  friend bool operator==(const SubagentEnd&, const SubagentEnd&) = default;
};

struct Checkpoint {
  TurnId turn;
  std::uint64_t user_turn = 0;
  std::string snapshot;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

struct Rewound {
  RewindScope scope = RewindScope::conversation;
  std::optional<std::vector<Message>> history;  // left out when absent (always for `files`)
  std::string prompt;
  std::uint64_t removed_messages = 0;        // 0 when missing on a line
  std::vector<std::string> restored_files;   // left out when empty
  std::optional<std::string> undo;           // left out when absent
  // With `history`: as ModelRequest::next_user_turn. Left out when absent.
  std::optional<std::uint64_t> next_user_turn;
  friend bool operator==(const Rewound&, const Rewound&) = default;
};

struct Error {
  std::optional<TurnId> turn;  // written as null when absent
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace events

// In the order of the kind words below.
using SessionEvent =
    std::variant<events::SessionStart, events::TurnStart, events::ModelRequest, events::ModelResponse,
                 events::ToolCallStart, events::ToolCallEnd, events::HostedToolCall, events::GuardianReview,
                 events::ContextFragment, events::ContextMessage, events::Compacted, events::TurnEnd,
                 events::SubagentStart, events::SubagentEnd, events::Checkpoint, events::Rewound, events::Error>;

inline constexpr std::array<std::string_view, 17> kSessionEventKinds = {
    "session_start",    "turn_start",      "model_request",  "model_response", "tool_call_start",
    "tool_call_end",    "hosted_tool_call", "guardian_review", "context_fragment", "context_message",
    "compacted",        "turn_end",        "subagent_start", "subagent_end",   "checkpoint",
    "rewound",          "error"};

// The value of `kind` on the event's line.
inline std::string_view kind_word(const SessionEvent& event) { return kSessionEventKinds[event.index()]; }

// One line of the transcript: when it was written (RFC 3339 text, kept as read)
// and the event.
struct SessionEventEnvelope {
  std::string at;
  SessionEvent event;
  friend bool operator==(const SessionEventEnvelope&, const SessionEventEnvelope&) = default;
};

// The envelope as one compact JSON object (`at`, `kind`, then the kind's fields)
// followed by one line feed. Never fails; the line holds no other line feed.
std::string write_line(const SessionEventEnvelope& envelope);

// Reads one line (without its line feed). Fails whole, with an error naming the
// missing or repeated key, the unknown word or the value that does not fit;
// keys that are not fields of the line's kind are ignored.
support::json::Read<SessionEventEnvelope> read_line(std::string_view line);

// An event alone, as {"kind":…, fields…} (the envelope without `at`).
support::json::Read<void> read_json(const support::json::Node& node, SessionEvent& out);
// The same from a node given up: its strings are moved into the event.
support::json::Read<void> read_json(support::json::Node&& node, SessionEvent& out);
void write_json(support::json::Writer& w, const SessionEvent& event);
support::json::Read<void> read_json(const support::json::Node& node, RewindScope& out);
void write_json(support::json::Writer& w, RewindScope scope);

}  // namespace vesk::protocol
