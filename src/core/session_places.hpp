// Where vesk sessions have run, read from the store's own records: the
// working directory that each project directory's name under
// <home>/sessions stands for, and the workspace around it, where that
// session's commands could write. The sandbox counts these places when it
// decides where vesk's own programs run (sandbox/own_programs.hpp).
//
// Read only when first asked, and again only when the sessions directory
// has changed since (a new project directory), one directory listing with
// no file opened (whether a place's sessions could write is looked up only
// for a place a decision meets); at most `limit` names are read (kMaxProjects unless a test
// says), so a huge store cannot stall a start: beyond them the answer is an
// error.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "paths/abs_path.hpp"
#include "support/file_stamp.hpp"

namespace vesk::core {

// A workspace sessions ran in, and the project directories that hold their
// records: removing those ends its counting.
struct SessionPlace {
  std::filesystem::path workspace;
  std::vector<std::filesystem::path> records;

  // Whether a session of these records had commands that could write: each
  // session says so as it starts (record_session_mode). Asked afresh each
  // time, a few looks at files, since a later session may write where
  // earlier ones only read.
  bool commands_may_have_written() const;

  friend bool operator==(const SessionPlace&, const SessionPlace&) = default;
};

// Records, for a session starting with its records in the project directory
// `project`, whether its commands may write (its sandbox lets them: not
// `read_only`); `made` when this session made `project`. A project directory
// counts unless every session filed in it since it was made said its
// commands could not write; one made before sessions said so counts.
std::expected<void, std::error_code> record_session_mode(const std::filesystem::path& project, bool commands_write,
                                                         bool made);

// Records that a session whose records lie elsewhere (continued after its
// project was moved) now works in `cwd`, where its commands may write: the
// project directory `cwd` is filed under is made when missing and says so,
// so that the place counts however the session got there.
std::expected<void, std::error_code> record_session_moved_to(const paths::AbsPath& home, const paths::AbsPath& cwd);

class SessionPlaces {
 public:
  static constexpr std::size_t kMaxProjects = 10000;

  explicit SessionPlaces(paths::AbsPath home, std::size_t limit = kMaxProjects)
      : home_(std::move(home)), limit_(limit) {}

  // The workspaces of every session on record, in path order (none when
  // there is no store yet), or why they cannot be told.
  std::expected<std::vector<SessionPlace>, std::string> directories() const;

 private:
  paths::AbsPath home_;
  std::size_t limit_;
  mutable std::mutex mutex_;
  // Of the sessions directory when it was last listed: a new entry changes it.
  mutable support::FileStamp seen_;
  mutable std::expected<std::vector<SessionPlace>, std::string> read_;
};

}  // namespace vesk::core
