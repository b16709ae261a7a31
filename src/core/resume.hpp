// Loading a stored session to continue it, and deleting one. The session
// builder takes a ResumedSession's id, history and snapshots; front ends use
// the rest (working directory, model, effort, policy, token counts).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config-types/vocabulary.hpp"
#include "core/rollout_error.hpp"
#include "paths/abs_path.hpp"
#include "protocol/ids.hpp"
#include "protocol/message.hpp"
#include "protocol/reasoning.hpp"

namespace vesk::core {

struct ResumedSession {
  std::filesystem::path log;
  protocol::SessionId id;
  std::vector<protocol::Message> history;
  std::optional<std::string> cwd;
  std::optional<std::string> model;  // the last step's model, else the session's
  std::optional<config_types::ApprovalPolicy> approval_policy;
  std::optional<protocol::ReasoningEffort> reasoning_effort;
  protocol::Usage usage;
  std::uint64_t context_tokens = 0;
  std::map<std::uint64_t, std::string> snapshots;
  // The number the next user message takes, when the transcript records it;
  // snapshot keys and rewind numbers go on from it.
  std::optional<std::uint64_t> next_user_turn;
};

// The transcript of the session with this id, wherever it is stored. Fails
// with "<home>/sessions/<id>: no log for this session" when there is none.
std::expected<std::filesystem::path, RolloutError> session_path(const paths::AbsPath& home,
                                                                const protocol::SessionId& id);
// The session with its history rebuilt from the transcript (parsed only from
// the metadata's baseline on) and its metadata brought up to date.
std::expected<ResumedSession, RolloutError> load_session(const paths::AbsPath& home, const protocol::SessionId& id);
// Removes the session's files: its directory, or for a session stored flat in
// the project directory only its <id>.jsonl and <id>.meta.json.
std::expected<void, RolloutError> delete_session(const paths::AbsPath& home, const protocol::SessionId& id);

}  // namespace vesk::core
