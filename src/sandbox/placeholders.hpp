// Protected paths that do not exist yet. A mount needs something to mount
// over, so for the span of a confined run such a path is held by an empty
// placeholder that the sandbox binds read-only; the last run holding it
// removes it. Runs share a placeholder through a shared lock on it, and
// removal takes the lock exclusively, so a placeholder never goes while a
// sandbox still has it mounted. A placeholder carries a mark (owner-only
// permissions with the sticky bit, and nothing in it but its blank content),
// so one left by a run that was killed outright is recognised, taken over and
// removed by the next run.
// Used by the sandbox launcher; Sandbox::shell asks which paths need one.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/unique_fd.hpp"

namespace vesk::sandbox {

enum class PlaceholderKind { directory, file };

// git's "config", "config.worktree", "commondir" and "gitdir" are files;
// every other protected name is a directory, but for the files a protected
// configuration includes, which the mount plan holds as files.
PlaceholderKind placeholder_kind(const std::filesystem::path& path);

// What a placeholder at `path` holds: nothing, except a "commondir", which
// names its own directory (".") since git refuses to open a repository whose
// commondir is empty, and a placeholder must not break the user's git.
std::string_view placeholder_content(const std::filesystem::path& path);

// Whether the entry at `path` itself (not followed) is a placeholder.
bool is_placeholder(const std::filesystem::path& path);

// Whether nothing of anyone's own is at `path`: no entry, or a placeholder.
// Other runs' placeholders come and go while this looks; the answer is about
// one entry seen whole, or about none, never about a name that changed
// between two looks.
bool nothing_real_at(const std::filesystem::path& path);

// Whether no process of this user can ever change the names in `dir`: it
// lies on a read-only file system, or it is another user's and closed to
// this one. Its permission bits alone never say so: a confined command runs
// as the same user, and may have taken them away only to give them back once
// the sandbox is set up without a mount there.
bool closed_for_good(const std::filesystem::path& dir);

class HeldPlaceholder {
 public:
  // Makes `path` exist for a run: holds the placeholder there, making one
  // when nothing is there. Nothing to hold (nullopt) when something real is
  // there. Needs the process umask cleared, so a new placeholder is born
  // with its mark.
  static std::expected<std::optional<HeldPlaceholder>, std::string> hold(const std::filesystem::path& path,
                                                                          PlaceholderKind kind);

  HeldPlaceholder(HeldPlaceholder&&) noexcept = default;
  HeldPlaceholder& operator=(HeldPlaceholder&&) noexcept = default;
  // Gives up the hold without removing anything.
  ~HeldPlaceholder() = default;

  const std::filesystem::path& path() const { return path_; }
  // The descriptor that carries the hold's lock.
  int fd() const { return fd_.get(); }

  // Gives up the hold; the last holder removes the placeholder. One that
  // someone filled meanwhile is kept, with ordinary permissions under `umask`;
  // one that cannot be removed keeps its mark, for the next run to take over.
  void release(mode_t umask);

 private:
  HeldPlaceholder(std::filesystem::path path, PlaceholderKind kind, support::UniqueFd fd, dev_t dev, ino_t ino)
      : path_(std::move(path)), kind_(kind), fd_(std::move(fd)), dev_(dev), ino_(ino) {}

  std::filesystem::path path_;
  PlaceholderKind kind_;
  support::UniqueFd fd_;  // carries the lock
  dev_t dev_;
  ino_t ino_;
};

}  // namespace vesk::sandbox
