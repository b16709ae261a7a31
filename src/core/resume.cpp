/*
 * Finds a session's transcript among all stored logs, loads it into a ResumedSession, and deletes
 * it. session_path scans log_paths for the id and serves both other functions. load_session
 * refreshes the metadata before reading from it, so its baseline and counters match the transcript
 * as it is now.
 */
#include "core/resume.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "core/history.hpp"
#include "core/rollout.hpp"
#include "core/session_list.hpp"
#include "core/session_meta_internal.hpp"
#include "core/store.hpp"

namespace vesk::core {

namespace fs = std::filesystem;

namespace {

// Maps the stored policy word to the enum; an absent or unknown word gives no policy rather than
// an error.
std::optional<config_types::ApprovalPolicy> policy_from_word(const std::optional<std::string>& word) {
  using config_types::ApprovalPolicy;
  static constexpr std::array<std::pair<std::string_view, ApprovalPolicy>, 5> kWords = {{
      {"on-request", ApprovalPolicy::on_request},
      {"accept-edits", ApprovalPolicy::accept_edits},
      {"auto", ApprovalPolicy::auto_},
      {"on-failure", ApprovalPolicy::on_failure},
      {"never", ApprovalPolicy::never},
  }};
  if (!word) return std::nullopt;
  for (const auto& [text, policy] : kWords) {
    if (*word == text) return policy;
  }
  return std::nullopt;
}

}  // namespace

std::expected<fs::path, RolloutError> session_path(const paths::AbsPath& home, const protocol::SessionId& id) {
  auto entries = log_paths(home);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const LogPath& entry : *entries) {
    if (entry.id == id) return entry.log;
  }
  // The error names <home>/sessions/<id>, since no actual log was found to name.
  return std::unexpected(RolloutError::io(fs::path(sessions_dir(home).str()) / id.to_string(),
                                          "no log for this session",
                                          std::make_error_code(std::errc::no_such_file_or_directory)));
}

std::expected<ResumedSession, RolloutError> load_session(const paths::AbsPath& home, const protocol::SessionId& id) {
  auto log = session_path(home, id);
  if (!log) return std::unexpected(std::move(log.error()));
  auto refreshed = detail::refresh(*log);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  const SessionMeta& meta = refreshed->meta;
  // The refreshed metadata is written back only when it changed, so a current record is left in
  // place.
  if (refreshed->changed) meta.write(*log);

  // Parsing starts at the metadata's baseline offset, or at the start of the file when there is
  // none.
  auto envelopes = read_log_from(*log, meta.baseline.value_or(0));
  if (!envelopes) return std::unexpected(std::move(envelopes.error()));

  ResumedSession out;
  out.log = *log;
  out.id = id;
  auto rebuilt = rebuild_history(std::move(*envelopes));
  out.history = std::move(rebuilt.history);
  out.next_user_turn = rebuilt.next_user_turn;
  out.cwd = meta.cwd;
  out.model = meta.last_step_model ? meta.last_step_model : meta.model;
  out.approval_policy = policy_from_word(meta.approval_policy);
  out.reasoning_effort = meta.reasoning_effort;
  out.usage = meta.usage;
  // The context size prefers context_input and falls back to turn_input when context_input is
  // zero.
  out.context_tokens = meta.context_input != 0 ? meta.context_input : meta.turn_input;
  out.snapshots = meta.snapshots;
  return out;
}

std::expected<void, RolloutError> delete_session(const paths::AbsPath& home, const protocol::SessionId& id) {
  auto log = session_path(home, id);
  if (!log) return std::unexpected(std::move(log.error()));
  std::error_code ec;
  // A log not named kRolloutFileName sits directly in the project directory, so removing its
  // parent would take other sessions with it.
  if (log->filename() != kRolloutFileName) {
    // A flat session shares its directory with the whole project (other
    // sessions, the prompt history, the snapshot store): remove only its files.
    if (!fs::remove(*log, ec) && ec) return std::unexpected(RolloutError::io(*log, ec));
    if (auto meta = meta_path_for(*log)) {
      if (!fs::remove(*meta, ec) && ec) return std::unexpected(RolloutError::io(*meta, ec));
    }
    return {};
  }
  const fs::path dir = log->parent_path();
  // With no parent directory there is nothing to remove.
  if (dir.empty()) return {};
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(RolloutError::io(dir, ec));
  return {};
}

}  // namespace vesk::core
