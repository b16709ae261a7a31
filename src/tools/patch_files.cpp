#include "tools/patch_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "support/fd_io.hpp"
#include "support/pending_file.hpp"
#include "tools/beneath.hpp"
#include "tools/sibling_file.hpp"

namespace vesk::tools::apply_patch {
namespace {

using files::OwnedFd;
using paths::AbsPath;

std::unexpected<std::error_code> os_error(int err) {
  return std::unexpected(std::error_code(err, std::generic_category()));
}

class PatchFilesCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vesk.patch_files"; }
  std::string message(int code) const override {
    switch (code) {
      case 1:
        return "not a regular file";
      case 3:
        return "resolves into a protected path";
      default:
        return "resolves outside the workspace root";
    }
  }
};

const PatchFilesCategory& category() {
  static const PatchFilesCategory instance;
  return instance;
}

std::error_code not_a_regular_file() { return {1, category()}; }
std::error_code escapes_root() { return {2, category()}; }
std::error_code into_protected() { return {3, category()}; }

std::error_code located_error(const files::BeneathError& error) {
  if (error.escapes()) return escapes_root();
  if (error.enters_protected()) return into_protected();
  return {error.error, std::generic_category()};
}

std::expected<AbsPath, std::error_code> sibling(const AbsPath& path, std::string_view name) {
  const auto parent = path.parent();
  if (!parent) return os_error(EINVAL);
  auto out = AbsPath::from_bytes(fmt::format("{}/{}", parent->str() == "/" ? "" : parent->str(), name));
  if (!out) return os_error(EILSEQ);
  return std::move(*out);
}

// A located path's directory, opened by walking down from the root, and its
// last component.
std::expected<files::BeneathTarget, std::error_code> open_parent(const AbsPath& canonical_root,
                                                                 const AbsPath& located) {
  auto target = files::locate_beneath(canonical_root, located, {.create_parents = false, .follow_final = false});
  if (!target) return std::unexpected(located_error(target.error()));
  if (target->name.empty()) return os_error(EISDIR);
  return std::move(*target);
}

// A replacement written beneath the root, in the directory it was judged in:
// it is named and renamed there, whatever has changed on the way since.
class DiskStagedFile final : public StagedFile {
 public:
  DiskStagedFile(support::PendingFile pending, std::string name)
      : pending_(std::move(pending)), name_(std::move(name)) {}

  std::expected<void, std::error_code> place(bool replace) {
    auto placed = pending_.rename_over(name_, replace, files::replacement_namer(name_));
    if (!placed) return os_error(placed.error());
    return {};
  }

 private:
  support::PendingFile pending_;
  std::string name_;
};

}  // namespace

std::expected<DiskPatchFiles, std::error_code> DiskPatchFiles::open(const AbsPath& workspace_root) {
  char* real = ::realpath(workspace_root.c_str(), nullptr);
  if (real == nullptr) return os_error(errno);
  auto canonical = AbsPath::from_bytes(std::string(real));
  std::free(real);
  if (!canonical) return os_error(EILSEQ);
  return DiskPatchFiles(workspace_root.normalized(), std::move(*canonical));
}

std::expected<std::string, std::error_code> DiskPatchFiles::read(const AbsPath& path) {
  // Non-blocking, so a FIFO under the name cannot hang the call before the
  // type check turns it away.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file());
  auto text = vesk::support::read_to_end(fd.get());
  if (!text) return os_error(text.error());
  return std::move(*text);
}

bool DiskPatchFiles::exists(const AbsPath& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<FileOwnership> DiskPatchFiles::ownership(const AbsPath& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileOwnership{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

std::expected<AbsPath, LocateError> DiskPatchFiles::locate(const AbsPath& path, bool follow_last) {
  auto relative = path.normalized().strip_root(workspace_root_);
  if (!relative) return std::unexpected(LocateError{true, {}});
  std::string rel = relative->str();
  std::string name;
  if (!follow_last) {
    // The entry itself: only the directories above it are resolved.
    const std::size_t slash = rel.rfind('/');
    name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    if (name.empty() || name == "..") return std::unexpected(LocateError{false, os_error(EISDIR).error()});
  }
  // A file where a directory is wanted may be gone by the time this change
  // is made (an earlier section deletes it): resolve the part up to there,
  // and take the rest as written, as for any directory still to be made.
  std::string rest;
  auto real = files::real_target(canonical_root_, rel);
  while (!real && !real.error().escapes() && real.error().error == ENOTDIR && !rel.empty()) {
    const std::size_t slash = rel.rfind('/');
    const std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    real = files::real_target(canonical_root_, rel);
  }
  if (!real) {
    if (real.error().escapes()) return std::unexpected(LocateError{true, {}});
    if (real.error().enters_protected()) return std::unexpected(LocateError{false, {}, real.error().where});
    return std::unexpected(LocateError{false, os_error(real.error().error).error()});
  }
  std::string where = canonical_root_.str();
  for (const std::string& piece : {*real, rest, name}) {
    if (piece.empty()) continue;
    if (!where.ends_with('/')) where += '/';
    where += piece;
  }
  auto located = AbsPath::from_bytes(std::move(where));
  if (!located) return std::unexpected(LocateError{false, os_error(EILSEQ).error()});
  // The root itself is no file to write or remove.
  if (*located == canonical_root_) return std::unexpected(LocateError{false, os_error(EISDIR).error()});
  return std::move(*located);
}

std::expected<void, std::error_code> DiskPatchFiles::make_directory(const AbsPath& dir) {
  auto parent = open_parent(canonical_root_, dir);
  if (!parent) return std::unexpected(parent.error());
  if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0777) != 0) return os_error(errno);
  return {};
}

std::expected<void, std::error_code> DiskPatchFiles::remove_directory(const AbsPath& dir) {
  auto parent = open_parent(canonical_root_, dir);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
  return {};
}

std::expected<std::unique_ptr<StagedFile>, std::error_code> DiskPatchFiles::stage(
    const AbsPath& target, std::string_view contents, const std::optional<FileOwnership>& keep) {
  auto parent = open_parent(canonical_root_, target);
  if (!parent) return std::unexpected(parent.error());
  const int dir = parent->dir.get();
  // Once a patch for each directory: a patch of many files in one directory
  // need not read it again for every file.
  if (const std::string where = target.parent() ? target.parent()->str() : std::string(); swept_.insert(where).second) {
    files::remove_abandoned_siblings(dir);
  }
  auto pending = files::create_replacement(dir, parent->name);
  if (!pending) return os_error(pending.error());
  const int fd = pending->fd();

  if (const int err = vesk::support::write_fully(fd, contents); err != 0) return os_error(err);
  if (keep) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_uid != keep->uid || st.st_gid != keep->gid)) {
      // Only a privileged process may give a file away; anyone else ends up
      // owning the new file, as with any replacement by rename.
      (void)::fchown(fd, keep->uid, keep->gid);
    }
    // After the chown, which may clear set-id bits.
    if (::fchmod(fd, keep->mode) != 0) return os_error(errno);
  }
  // Synced now, before any file of the patch is renamed: the renames then
  // follow one another with nothing slow between them.
  if (const int err = vesk::support::fsync_retrying(fd); err != 0) return os_error(err);
  return std::make_unique<DiskStagedFile>(std::move(*pending), std::move(parent->name));
}

std::expected<void, std::error_code> DiskPatchFiles::place(StagedFile& staged, bool replace) {
  // Only this class makes the files it is handed back.
  return static_cast<DiskStagedFile&>(staged).place(replace);
}

std::expected<void, std::error_code> DiskPatchFiles::rename(const AbsPath& from, const AbsPath& to, bool replace) {
  auto from_parent = open_parent(canonical_root_, from);
  if (!from_parent) return std::unexpected(from_parent.error());
  auto to_parent = open_parent(canonical_root_, to);
  if (!to_parent) return std::unexpected(to_parent.error());
  const int from_dir = from_parent->dir.get();
  const int to_dir = to_parent->dir.get();
  int err = 0;
  if (replace) {
    err = ::renameat(from_dir, from_parent->name.c_str(), to_dir, to_parent->name.c_str()) == 0 ? 0 : errno;
  } else {
    err = support::rename_without_replacing(from_dir, from_parent->name.c_str(), to_dir, to_parent->name.c_str());
  }
  if (err != 0) return os_error(err);
  return {};
}

std::expected<AbsPath, std::error_code> DiskPatchFiles::move_aside(const AbsPath& path) {
  auto parent = open_parent(canonical_root_, path);
  if (!parent) return std::unexpected(parent.error());
  const int dir = parent->dir.get();
  // Locked before the move, so a writer of the same name that sweeps its
  // leftovers knows this one for ours while we live. A file that cannot be
  // opened is moved unlocked; a sweep cannot open it either.
  OwnedFd held(::openat(dir, parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (held) (void)::flock(held.get(), LOCK_EX | LOCK_NB);
  for (int attempt = 0; attempt < files::kMaxSiblingAttempts; ++attempt) {
    const std::string name = files::sibling_name(parent->name, "old");
    const int err = support::rename_without_replacing(dir, parent->name.c_str(), dir, name.c_str());
    if (err == EEXIST) continue;
    if (err != 0) return os_error(err);
    auto aside = sibling(path, name);
    // Put it back rather than lose it under a name nobody knows.
    if (!aside) ::renameat(dir, name.c_str(), dir, parent->name.c_str());
    if (held) set_aside_.push_back(std::move(held));
    return aside;
  }
  return os_error(EEXIST);
}

std::expected<void, std::error_code> DiskPatchFiles::remove_file(const AbsPath& path) {
  auto parent = open_parent(canonical_root_, path);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) return os_error(errno);
  return {};
}

std::expected<void, std::error_code> DiskPatchFiles::sync_directory(const AbsPath& dir) {
  auto opened = files::open_beneath(canonical_root_, dir, O_RDONLY | O_DIRECTORY, 0, {.follow_final = false});
  if (!opened) return std::unexpected(located_error(opened.error()));
  if (const int err = vesk::support::fsync_retrying(opened->get()); err != 0 && err != EINVAL) return os_error(err);
  return {};
}

}  // namespace vesk::tools::apply_patch
