// Where vesk sessions have run, read from the store's own records: the
// working directory that each project directory's name under
// <home>/sessions stands for, and the workspace around it, where that
// session's commands could write. The sandbox counts these places when it
// decides where vesk's own programs run (sandbox/own_programs.hpp).
//
// Read only when first asked, and again only when the sessions directory
// has changed since (a new project directory), one directory listing with
// no file opened; at most `limit` names are read (kMaxProjects unless a test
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
#include <vector>

#include "paths/abs_path.hpp"
#include "support/file_stamp.hpp"

namespace vesk::core {

// The directory a project directory's name stands for: the working
// directory it was made for, or for a name cut short (project_dir_name), the
// deepest directory its head names whole. None for a name no working
// directory gives.
std::optional<std::string> project_dir_place(std::string_view name);

class SessionPlaces {
 public:
  static constexpr std::size_t kMaxProjects = 10000;

  explicit SessionPlaces(paths::AbsPath home, std::size_t limit = kMaxProjects)
      : home_(std::move(home)), limit_(limit) {}

  // The workspaces of every session on record (none when there is no
  // store yet), or why they cannot be told.
  std::expected<std::vector<std::filesystem::path>, std::string> directories() const;

 private:
  paths::AbsPath home_;
  std::size_t limit_;
  mutable std::mutex mutex_;
  // Of the sessions directory when it was last listed: a new entry changes it.
  mutable support::FileStamp seen_;
  mutable std::expected<std::vector<std::filesystem::path>, std::string> read_;
};

}  // namespace vesk::core
