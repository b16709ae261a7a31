// SessionMeta: the summary record kept in meta.json beside a transcript, a
// fold of its lines. The rollout recorder folds each line it appends and
// rewrites the file at session start and turn end; listings and resume bring a
// stale record up to date with refreshed(), which folds only the unread tail.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/rollout_error.hpp"
#include "protocol/ids.hpp"
#include "protocol/message.hpp"
#include "protocol/reasoning.hpp"
#include "protocol/session.hpp"
#include "support/json_fwd.hpp"

namespace vesk::core {

struct SessionMeta {
  std::uint32_t version = 1;
  std::optional<std::string> cwd;               // from the first session_start
  std::optional<protocol::SessionId> parent;    // from the first session_start naming one
  std::string updated_at;                        // `at` of the last line folded in
  std::uint64_t turns = 0;
  std::string summary;                           // the first prompt with text, at most 60 characters
  protocol::Usage usage;                         // turn_end and subagent_end totals
  std::uint64_t context_input = 0;
  std::optional<std::string> model;              // from the first session_start
  std::optional<std::string> last_step_model;
  std::optional<protocol::ReasoningEffort> reasoning_effort;
  std::optional<std::string> approval_policy;
  std::map<std::uint64_t, std::string> snapshots;  // user turn -> snapshot id
  // Offset of the line from which the conversation can be rebuilt.
  std::optional<std::uint64_t> baseline;
  // Transcript bytes folded in so far; always the start of a line.
  std::uint64_t bytes_scanned = 0;
  std::uint64_t turn_input = 0;

  // Folds one line that starts at byte `offset` of the transcript.
  void apply(std::uint64_t offset, const protocol::SessionEventEnvelope& envelope);

  // The stored record of the transcript at `log`, when the file reads, has
  // version 1 and has not folded more than `log_length` bytes.
  static std::optional<SessionMeta> read(const std::filesystem::path& log, std::uint64_t log_length);
  // The stored record (or a fresh one) with every complete line of the
  // transcript folded in. Fails only when the transcript cannot be read.
  static std::expected<SessionMeta, RolloutError> refreshed(const std::filesystem::path& log);
  // Replaces the record file beside `log` atomically. Best effort: readers
  // rebuild the record from the transcript, so callers may ignore the result.
  bool write(const std::filesystem::path& log) const;

  // Compact JSON, every key present, in the record's field order.
  std::string to_json_text() const;

  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

// meta.json beside rollout.jsonl, else the log's path with its extension
// replaced by "meta.json" (agent.jsonl -> agent.meta.json); none for a path
// without a file name.
std::optional<std::filesystem::path> meta_path_for(const std::filesystem::path& log);

// The one-line title of a prompt: white space runs collapsed to one blank,
// ends trimmed, cut to 59 characters and "…" when longer than 60.
std::string summarize_prompt(std::string_view text);

support::json::Read<void> read_json(const support::json::Node& node, SessionMeta& out);
void write_json(support::json::Writer& w, const SessionMeta& meta);

}  // namespace vesk::core
