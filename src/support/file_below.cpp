#include "support/file_below.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "support/fd_io.hpp"

namespace vesk::support {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxAttempts = 16;

std::unexpected<FileError> fail(std::string_view what, const fs::path& path, int err) {
  return std::unexpected(FileError{fmt::format("{} {}: {}", what, path.native(), std::strerror(err)),
                                   std::error_code(err, std::generic_category())});
}

// The components of a relative path; none of them may climb.
std::optional<std::vector<std::string>> components(const fs::path& relative) {
  if (relative.is_absolute()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : relative) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    out.push_back(s);
  }
  return out;
}

std::string temp_name(std::string_view file_name) {
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format(".{}.{}.{:016x}{:x}.tmp", file_name.substr(0, 128), ::getpid(), rng(), counter.fetch_add(1));
}

}  // namespace

std::expected<UniqueFd, FileError> open_dir_below(const fs::path& base, const fs::path& relative, bool create,
                                                  const BelowOptions& options) {
  const auto parts = components(relative);
  if (!parts) return fail("could not open", base / relative, EINVAL);
  if (create) {
    if (auto made = create_directories(base, options.dir_mode); !made) return std::unexpected(made.error());
  }
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail("could not open", base, errno);
  fs::path reached = base;
  for (const auto& name : *parts) {
    reached /= name;
    if (create && ::mkdirat(dir.get(), name.c_str(), options.dir_mode) != 0 && errno != EEXIST) {
      return fail("could not create", reached, errno);
    }
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int err = errno;
      // The system calls a link here "not a directory"; say what it is.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return fail("could not open", reached, err);
    }
    dir = std::move(next);
  }
  return dir;
}

std::expected<void, FileError> write_below(const fs::path& base, const fs::path& relative, std::string_view contents,
                                           const BelowOptions& options) {
  const fs::path target = base / relative;
  const auto parts = components(relative);
  if (!parts || parts->empty()) return fail("could not write", target, EINVAL);
  const std::string name = parts->back();
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) parent /= (*parts)[i];
  auto dir = open_dir_below(base, parent, true, options);
  if (!dir) return std::unexpected(dir.error());

  // O_EXCL and O_NOFOLLOW: only a file made here is ever written.
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kMaxAttempts && !fd; ++attempt) {
    temp = temp_name(name);
    fd = UniqueFd(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return fail("could not create a temporary file beside", target, errno);
  }
  if (!fd) return fail("could not create a temporary file beside", target, EEXIST);

  auto abandon = [&](std::string_view what, int err) {
    fd.reset();
    ::unlinkat(dir->get(), temp.c_str(), 0);
    return fail(what, target, err);
  };
  if (::fchmod(fd.get(), options.file_mode) != 0) return abandon("could not set the mode of", errno);
  if (const int err = write_fully(fd.get(), contents); err != 0) return abandon("could not write", err);
  // Synced before the rename: a crash must not leave an empty file under the name.
  if (const int err = fsync_retrying(fd.get()); err != 0) return abandon("could not write", err);
  if (::close(fd.release()) != 0 && errno != EINTR) return abandon("could not write", errno);
  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) return abandon("could not replace", errno);
  if (const int err = fsync_retrying(dir->get()); err != 0 && err != EINVAL) {
    return fail("could not sync the directory of", target, err);
  }
  return {};
}

std::optional<std::string> read_below(const fs::path& base, const fs::path& relative) {
  const auto parts = components(relative);
  if (!parts || parts->empty()) return std::nullopt;
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) parent /= (*parts)[i];
  auto dir = open_dir_below(base, parent, false);
  if (!dir) return std::nullopt;
  // O_NONBLOCK: a FIFO named like the file must not hang the reader.
  UniqueFd fd(::openat(dir->get(), parts->back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace vesk::support
