/*
 * Builds the session store's paths from the home directory, the working directory and a session
 * id, each path extending the one before it, and creates a session's directory on disk.
 */
#include "core/store.hpp"

#include "core/project_dir_name.hpp"
#include "support/atomic_file.hpp"

namespace vesk::core {

paths::AbsPath sessions_dir(const paths::AbsPath& home) { return *home.join(kSessionsDirName); }

paths::AbsPath project_dir(const paths::AbsPath& home, const paths::AbsPath& cwd) {
  // The name is ASCII without '/', so the join cannot fail.
  return *sessions_dir(home).join(project_dir_name(cwd.view()));
}

paths::AbsPath session_dir(const paths::AbsPath& home, const paths::AbsPath& cwd, const protocol::SessionId& id) {
  // The id's text form names the directory; the store test shows an upper-case id coming out in
  // lower case.
  return *project_dir(home, cwd).join(id.to_string());
}

std::expected<paths::AbsPath, RolloutError> create_session_dir(const paths::AbsPath& home, const paths::AbsPath& cwd,
                                                               const protocol::SessionId& id) {
  paths::AbsPath dir = session_dir(home, cwd, id);
  // Missing ancestors are made too, each 0700; on failure the error names the full session path
  // rather than the component that failed, as the store test expects when a file blocks
  // "sessions".
  if (auto made = support::create_directories(dir.str(), 0700); !made) {
    return std::unexpected(RolloutError::io(dir.str(), made.error().code));
  }
  return dir;
}

}  // namespace vesk::core
