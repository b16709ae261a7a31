#include "tools/patch_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/utf8.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <random>
#include <utility>
#include <vector>

namespace vesk::tools::apply_patch {
namespace {

using paths::AbsPath;

constexpr int kMaxLinkHops = 40;
constexpr int kMaxNameAttempts = 16;
// Leaves room for the dot and the suffix within NAME_MAX.
constexpr std::size_t kMaxNameStem = 128;

std::unexpected<std::error_code> os_error(int err) {
  return std::unexpected(std::error_code(err, std::generic_category()));
}

class NotRegularCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vesk.patch_files"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code not_a_regular_file() {
  static const NotRegularCategory category;
  return {1, category};
}

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > pos) out.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& components) {
  std::string out;
  for (const std::string& c : components) {
    out += '/';
    out += c;
  }
  return out.empty() ? "/" : out;
}

std::string unique_suffix() {
  thread_local std::mt19937_64 random{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{:016x}{:x}", random(), counter.fetch_add(1));
}

std::string name_beside(std::string_view name, std::string_view what) {
  // Cut at a character boundary: the name must stay valid UTF-8 like the path.
  return fmt::format(".{}.{}.{}", support::utf8::cut_at_boundary(name, kMaxNameStem), unique_suffix(), what);
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Resolves every symbolic link of `path` as the kernel would on open, but
// keeps going where a component is missing: the rest is then taken as it is.
std::expected<std::string, std::error_code> resolve_links(std::string_view path) {
  std::vector<std::string> out;
  std::deque<std::string> pending;
  for (std::string& c : components_of(path)) pending.push_back(std::move(c));
  int hops = 0;
  bool missing = false;
  while (!pending.empty()) {
    std::string c = std::move(pending.front());
    pending.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    if (missing) {
      out.push_back(std::move(c));
      continue;
    }
    out.push_back(std::move(c));
    const std::string candidate = joined(out);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        missing = true;
        continue;
      }
      return os_error(errno);
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return os_error(ELOOP);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
    if (n < 0) return os_error(errno);
    target.resize(static_cast<std::size_t>(n));
    out.pop_back();
    if (target.starts_with('/')) out.clear();
    std::vector<std::string> more = components_of(target);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  return joined(out);
}

}  // namespace

namespace {

// A located path's parent directory, opened by walking down from the root
// without following links, and the path's last component.
struct OpenedParent {
  Fd dir;
  std::string name;
};

std::expected<OpenedParent, std::error_code> open_parent(int root_fd, const AbsPath& root, const AbsPath& path) {
  if (!path.is_within(root)) return os_error(EPERM);
  const std::vector<std::string> root_parts = components_of(root.view());
  std::vector<std::string> parts = components_of(path.normalized().view());
  if (parts.size() <= root_parts.size()) return os_error(EINVAL);
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  Fd dir(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_error(errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return os_error(errno);
    dir = std::move(next);
  }
  return OpenedParent{std::move(dir), parts.back()};
}

// renameat2 with RENAME_NOREPLACE, or a check-then-rename where the file
// system does not offer it.
int rename_without_replacing(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

}  // namespace

std::expected<std::unique_ptr<DiskPatchFiles>, std::error_code> DiskPatchFiles::open(const AbsPath& root) {
  char* real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) return os_error(errno);
  std::string canonical(real);
  ::free(real);
  auto canonical_root = AbsPath::from_bytes(std::move(canonical));
  if (!canonical_root) return os_error(EILSEQ);
  const int fd = ::open(canonical_root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return std::unique_ptr<DiskPatchFiles>(new DiskPatchFiles(std::move(*canonical_root), fd));
}

DiskPatchFiles::~DiskPatchFiles() { ::close(root_fd_); }

std::expected<std::string, std::error_code> DiskPatchFiles::read(const AbsPath& path) {
  // Non-blocking, so a FIFO planted under the name cannot hang the call
  // before the type check turns it away.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file());
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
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
  std::string where;
  if (follow_last) {
    auto resolved = resolve_links(path.normalized().view());
    if (!resolved) return std::unexpected(LocateError{false, resolved.error()});
    where = std::move(*resolved);
  } else {
    const AbsPath normal = path.normalized();
    const auto parent = normal.parent();
    const auto name = normal.file_name();
    if (!parent || !name) return std::unexpected(LocateError{false, std::make_error_code(std::errc::invalid_argument)});
    auto resolved = resolve_links(parent->view());
    if (!resolved) return std::unexpected(LocateError{false, resolved.error()});
    where = fmt::format("{}/{}", *resolved == "/" ? "" : *resolved, *name);
  }
  auto located = AbsPath::from_bytes(std::move(where));
  if (!located) return std::unexpected(LocateError{false, std::make_error_code(std::errc::illegal_byte_sequence)});
  if (!located->is_within(root_) || *located == root_) return std::unexpected(LocateError{true, {}});
  return std::move(*located);
}

std::expected<void, std::error_code> DiskPatchFiles::make_directory(const AbsPath& dir) {
  auto parent = open_parent(root_fd_, root_, dir);
  if (!parent) return std::unexpected(parent.error());
  if (::mkdirat(parent->dir.get(), parent->name.c_str(), 0777) != 0) return os_error(errno);
  return {};
}

std::expected<void, std::error_code> DiskPatchFiles::remove_directory(const AbsPath& dir) {
  auto parent = open_parent(root_fd_, root_, dir);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
  return {};
}

std::expected<AbsPath, std::error_code> DiskPatchFiles::write_beside(const AbsPath& target, std::string_view contents,
                                                                     const std::optional<FileOwnership>& keep) {
  auto parent = open_parent(root_fd_, root_, target);
  if (!parent) return std::unexpected(parent.error());
  const int dir = parent->dir.get();
  std::string name;
  Fd fd;
  // O_EXCL and O_NOFOLLOW: only ever write into a file made here and now.
  for (int attempt = 0; attempt < kMaxNameAttempts && fd.get() < 0; ++attempt) {
    name = name_beside(parent->name, "tmp");
    fd = Fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno != EEXIST) return os_error(errno);
  }
  if (fd.get() < 0) return os_error(EEXIST);

  auto abandon = [&](int err) {
    fd.reset();
    ::unlinkat(dir, name.c_str(), 0);
    return os_error(err);
  };
  if (const int err = write_all(fd.get(), contents); err != 0) return abandon(err);
  if (keep) {
    if (::fchmod(fd.get(), keep->mode) != 0) return abandon(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && (st.st_uid != keep->uid || st.st_gid != keep->gid)) {
      // Only a privileged process may give a file away; others keep the
      // file as theirs, as an in-place write by them would not have.
      (void)::fchown(fd.get(), keep->uid, keep->gid);
      (void)::fchmod(fd.get(), keep->mode);
    }
  }
  // A failed close can be the first word of a failed write (NFS, quotas).
  if (::close(fd.release()) != 0 && errno != EINTR) {
    const int close_err = errno;
    ::unlinkat(dir, name.c_str(), 0);
    return os_error(close_err);
  }
  return *AbsPath::from_bytes(fmt::format("{}/{}", target.parent()->view(), name));
}

std::expected<void, std::error_code> DiskPatchFiles::rename(const AbsPath& from, const AbsPath& to, bool replace) {
  auto from_parent = open_parent(root_fd_, root_, from);
  if (!from_parent) return std::unexpected(from_parent.error());
  auto to_parent = open_parent(root_fd_, root_, to);
  if (!to_parent) return std::unexpected(to_parent.error());
  const int err = replace ? (::renameat(from_parent->dir.get(), from_parent->name.c_str(), to_parent->dir.get(),
                                        to_parent->name.c_str()) == 0
                                 ? 0
                                 : errno)
                          : rename_without_replacing(from_parent->dir.get(), from_parent->name.c_str(),
                                                     to_parent->dir.get(), to_parent->name.c_str());
  if (err != 0) return os_error(err);
  return {};
}

std::expected<AbsPath, std::error_code> DiskPatchFiles::move_aside(const AbsPath& path) {
  auto parent = open_parent(root_fd_, root_, path);
  if (!parent) return std::unexpected(parent.error());
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::string name = name_beside(parent->name, "old");
    const int err =
        rename_without_replacing(parent->dir.get(), parent->name.c_str(), parent->dir.get(), name.c_str());
    if (err == 0) return *AbsPath::from_bytes(fmt::format("{}/{}", path.parent()->view(), name));
    if (err != EEXIST) return os_error(err);
  }
  return os_error(EEXIST);
}

std::expected<void, std::error_code> DiskPatchFiles::remove_file(const AbsPath& path) {
  auto parent = open_parent(root_fd_, root_, path);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) return os_error(errno);
  return {};
}

}  // namespace vesk::tools::apply_patch
