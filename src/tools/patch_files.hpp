// The file operations that apply_patch plans and commits with, behind a small
// interface so the commit and its roll-back can be tested with a failure at
// every step. DiskPatchFiles is the real one: every change it makes stays
// beneath the workspace root, whatever symbolic links lie on the way.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "paths/abs_path.hpp"
#include "support/unique_fd.hpp"

namespace vesk::tools::apply_patch {

// What a replaced file had, so its replacement (or its restored self) keeps it.
struct FileOwnership {
  mode_t mode = 0;  // permission bits only
  uid_t uid = 0;
  gid_t gid = 0;
};

// Why a path cannot be located for a change.
struct LocateError {
  bool outside = false;  // it leads out of the workspace root
  std::error_code code;  // otherwise the system's reason
  // Non-empty when it leads into this protected directory (relative to the
  // root) at a place the path does not name it.
  std::string protected_path = {};
};

// A file stage() made, waiting to be placed.
class StagedFile {
 public:
  virtual ~StagedFile() = default;
};

class PatchFiles {
 public:
  virtual ~PatchFiles() = default;

  // --- looking (planning) ---------------------------------------------------
  // The whole file, following links. Fails for anything but a regular file.
  virtual std::expected<std::string, std::error_code> read(const paths::AbsPath& path) = 0;
  // Whether the path's status can be read, following links.
  virtual bool exists(const paths::AbsPath& path) = 0;
  // The owner and permissions of an existing file, following links.
  virtual std::optional<FileOwnership> ownership(const paths::AbsPath& path) = 0;
  // Where a change to `path` really lands, with every symbolic link on the
  // way resolved (the last one too when `follow_last`; otherwise the entry
  // itself, as a removal sees it). Missing components are taken as they are.
  // A link into a protected directory the path does not name is an error.
  virtual std::expected<paths::AbsPath, LocateError> locate(const paths::AbsPath& path, bool follow_last) = 0;

  // --- changing (committing); paths are located ones -------------------------
  // Creates one directory (default permissions). EEXIST when it is there.
  virtual std::expected<void, std::error_code> make_directory(const paths::AbsPath& dir) = 0;
  virtual std::expected<void, std::error_code> remove_directory(const paths::AbsPath& dir) = 0;
  // A new file to replace `target`, holding `contents` written and synced
  // but not yet under any name; with `keep`, it gets those permissions and
  // (where allowed) that owner, otherwise the default permissions of a new
  // file. Dropping it before place() leaves nothing behind.
  virtual std::expected<std::unique_ptr<StagedFile>, std::error_code> stage(
      const paths::AbsPath& target, std::string_view contents, const std::optional<FileOwnership>& keep) = 0;
  // Puts a staged file at its target: over what is there when `replace`,
  // otherwise only where the target is free.
  virtual std::expected<void, std::error_code> place(StagedFile& staged, bool replace) = 0;
  // Renames `from` over `to`, or only when `to` is free when `!replace`.
  virtual std::expected<void, std::error_code> rename(const paths::AbsPath& from, const paths::AbsPath& to,
                                                      bool replace) = 0;
  // Renames `path` to a fresh unique name beside it and returns that name.
  // The file stays locked there, as a temporary file does, so that a sweep
  // takes it only once its mover has gone.
  virtual std::expected<paths::AbsPath, std::error_code> move_aside(const paths::AbsPath& path) = 0;
  virtual std::expected<void, std::error_code> remove_file(const paths::AbsPath& path) = 0;
  // Makes the names a directory holds (files placed, renamed or removed in
  // it) survive a power cut. A file system that cannot sync a directory is
  // no failure.
  virtual std::expected<void, std::error_code> sync_directory(const paths::AbsPath& dir) = 0;
};

// The file system beneath one workspace root. Every change opens its
// directory by walking down from the root (files::locate_beneath), so a
// link planted after planning can carry a write neither out of the root nor
// into a protected directory.
class DiskPatchFiles final : public PatchFiles {
 public:
  // Fails when the root cannot be resolved.
  static std::expected<DiskPatchFiles, std::error_code> open(const paths::AbsPath& workspace_root);

  std::expected<std::string, std::error_code> read(const paths::AbsPath& path) override;
  bool exists(const paths::AbsPath& path) override;
  std::optional<FileOwnership> ownership(const paths::AbsPath& path) override;
  std::expected<paths::AbsPath, LocateError> locate(const paths::AbsPath& path, bool follow_last) override;
  std::expected<void, std::error_code> make_directory(const paths::AbsPath& dir) override;
  std::expected<void, std::error_code> remove_directory(const paths::AbsPath& dir) override;
  std::expected<std::unique_ptr<StagedFile>, std::error_code> stage(const paths::AbsPath& target,
                                                                    std::string_view contents,
                                                                    const std::optional<FileOwnership>& keep) override;
  std::expected<void, std::error_code> place(StagedFile& staged, bool replace) override;
  std::expected<void, std::error_code> rename(const paths::AbsPath& from, const paths::AbsPath& to,
                                              bool replace) override;
  std::expected<paths::AbsPath, std::error_code> move_aside(const paths::AbsPath& path) override;
  std::expected<void, std::error_code> remove_file(const paths::AbsPath& path) override;
  std::expected<void, std::error_code> sync_directory(const paths::AbsPath& dir) override;

  const paths::AbsPath& canonical_root() const { return canonical_root_; }

 private:
  DiskPatchFiles(paths::AbsPath workspace_root, paths::AbsPath canonical_root)
      : workspace_root_(std::move(workspace_root)), canonical_root_(std::move(canonical_root)) {}

  paths::AbsPath workspace_root_;  // as the paths were resolved against it
  paths::AbsPath canonical_root_;  // where they really are
  std::vector<support::UniqueFd> set_aside_;  // the moved-aside files, held locked
  std::set<std::string> swept_;  // the directories cleared of abandoned files
};

}  // namespace vesk::tools::apply_patch
