// The read side of the session store: discovering stored sessions, listing
// the recent ones, and finding one from a piece of its id typed by a person.
// Used by the resume command, the interactive session and the editor server.
// Plain blocking functions; a missing store is an empty one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/rollout_error.hpp"
#include "paths/abs_path.hpp"
#include "protocol/ids.hpp"

namespace vesk::core {

// One stored session found on disk.
struct LogPath {
  std::filesystem::path log;  // <session dir>/rollout.jsonl, or the flat <id>.jsonl
  protocol::SessionId id;
  bool operator==(const LogPath&) const = default;
};

// What listings show of one session.
struct SessionSummary {
  std::filesystem::path log{};
  protocol::SessionId id{};
  std::optional<std::string> cwd{};
  std::optional<protocol::SessionId> parent{};
  std::string updated_at{};
  std::uint64_t turns = 0;
  std::string summary{};

  // The last n characters of the hyphenated id (all of it for n >= 36).
  std::string abbreviated(std::size_t n) const;

  bool operator==(const SessionSummary&) const = default;
};

struct SessionLookup {
  struct Found {
    SessionSummary session;
  };
  struct Ambiguous {
    std::vector<SessionSummary> sessions;  // newest first
  };
  struct NotFound {};
  std::variant<Found, Ambiguous, NotFound> value;
};

// Every session under <home>/sessions, newest id first.
std::expected<std::vector<LogPath>, RolloutError> log_paths(const paths::AbsPath& home);
// The session's metadata brought up to date (and written back, best effort).
std::expected<SessionSummary, RolloutError> summarize(const LogPath& entry);
// Up to `count` sessions, newest first, leaving out subagent sessions and
// sessions whose transcript cannot be read.
std::expected<std::vector<SessionSummary>, RolloutError> list_recent(const paths::AbsPath& home,
                                                                     std::size_t count);
// The text without '-', ASCII letters lower-cased.
std::string normalize(std::string_view text);
// Sessions with at least one turn and no parent whose id starts or ends with
// the typed text (hyphens and case ignored).
std::expected<SessionLookup, RolloutError> find_session(const paths::AbsPath& home, std::string_view typed);

}  // namespace vesk::core
