// Where sessions live on disk: <home>/sessions/<project>/<session id>/ with
// rollout.jsonl and meta.json inside, and prompt_history.jsonl and the
// snapshot store per project. The session builder creates a session's
// directory here; listing and resume find sessions through the same names.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/rollout_error.hpp"
#include "paths/abs_path.hpp"
#include "protocol/ids.hpp"

namespace vesk::core {

inline constexpr std::string_view kSessionsDirName = "sessions";
inline constexpr std::string_view kRolloutFileName = "rollout.jsonl";
inline constexpr std::string_view kMetaFileName = "meta.json";
inline constexpr std::string_view kPromptHistoryFileName = "prompt_history.jsonl";
inline constexpr std::string_view kCheckpointsDirName = "checkpoints.git";

// <home>/sessions
paths::AbsPath sessions_dir(const paths::AbsPath& home);
// <home>/sessions/<project>
paths::AbsPath project_dir(const paths::AbsPath& home, const paths::AbsPath& cwd);
// <home>/sessions/<project>/<session id>
paths::AbsPath session_dir(const paths::AbsPath& home, const paths::AbsPath& cwd, const protocol::SessionId& id);

// Creates the session's directory and its missing ancestors, each 0700, and
// gives its path. The transcript inside is session_dir / kRolloutFileName.
std::expected<paths::AbsPath, RolloutError> create_session_dir(const paths::AbsPath& home,
                                                               const paths::AbsPath& cwd,
                                                               const protocol::SessionId& id);

}  // namespace vesk::core
