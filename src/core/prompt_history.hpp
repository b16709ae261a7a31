// The prompts typed in one working directory, kept in the project's
// prompt_history.jsonl across sessions. The interactive session loads them
// for browsing at start and records every prompt submitted.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rollout_error.hpp"
#include "paths/abs_path.hpp"
#include "protocol/ids.hpp"
#include "support/clock.hpp"
#include "support/json_fwd.hpp"

namespace vesk::core {

// One line of the file.
struct PromptHistoryEntry {
  std::string timestamp;                         // RFC 3339 UTC
  std::optional<protocol::SessionId> session_id;  // left out when absent
  std::string prompt;                             // as submitted, untrimmed
  bool operator==(const PromptHistoryEntry&) const = default;
};

class PromptHistory {
 public:
  // The history of the project of `cwd`.
  static PromptHistory for_project(const paths::AbsPath& home, const paths::AbsPath& cwd,
                                   std::optional<protocol::SessionId> session_id);
  PromptHistory(std::filesystem::path path, std::optional<protocol::SessionId> session_id,
                std::shared_ptr<const support::Clock> clock = {});

  // Appends one line (the file is created 0600, its directory 0700). A prompt
  // that is empty or white space only is not recorded.
  std::expected<void, RolloutError> record(std::string_view prompt) const;
  // The prompts, oldest first: blank ones and immediate repeats dropped, the
  // newest 1000 kept. Unreadable lines are skipped with a warning.
  std::expected<std::vector<std::string>, RolloutError> load() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<protocol::SessionId> session_id_;
  std::shared_ptr<const support::Clock> clock_;
};

inline constexpr std::size_t kPromptHistoryLimit = 1000;

support::json::Read<void> read_json(const support::json::Node& node, PromptHistoryEntry& out);
void write_json(support::json::Writer& w, const PromptHistoryEntry& entry);

}  // namespace vesk::core
