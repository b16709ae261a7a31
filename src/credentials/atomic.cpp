#include "credentials/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "support/atomic_file.hpp"
#include "support/last_error.hpp"
#include "support/utf8.hpp"

namespace vesk::credentials {

namespace fs = std::filesystem;

namespace {

using support::last_error;

std::string random_part() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return fmt::format("{:016x}", rng());
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);  // "failed to write whole buffer"
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code make_private(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return last_error();
  if ((st.st_mode & 077) == 0) return {};
  while (::chmod(dir.c_str(), 0700) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

}  // namespace

std::string staged_name_prefix(const fs::path& destination) {
  std::string name = destination.filename().native();
  if (!support::utf8::is_valid(name)) name = "file";
  return fmt::format(".{}.{}", name, ::getpid());
}

std::expected<Staged, std::error_code> Staged::stage(const fs::path& destination, std::string_view bytes) {
  const fs::path dir = destination.parent_path();
  if (dir.empty() || destination.filename().empty()) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));  // destination has no directory
  }
  if (auto made = support::create_directories(dir, 0777); !made) return std::unexpected(made.error().code);
  if (auto err = make_private(dir)) return std::unexpected(err);

  // A fresh name every time, created exclusively and never through a link: a
  // leftover from a crashed run, or something planted where we would write,
  // makes us pick another name instead of writing into it.
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / fmt::format("{}.{}.tmp", staged_name_prefix(destination), random_part());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  Staged staged(temp);

  // On the descriptor, so the umask cannot widen or narrow it.
  std::error_code err;
  if (::fchmod(fd, 0600) != 0) err = last_error();
  if (!err) err = write_all(fd, bytes);
  while (!err && ::fsync(fd) != 0) {
    if (errno != EINTR) err = last_error();
  }
  if (::close(fd) != 0 && !err && errno != EINTR) err = last_error();
  if (err) return std::unexpected(err);  // the destructor removes the file
  return staged;
}

std::expected<void, std::error_code> Staged::commit(Staged staged, const fs::path& destination) {
  if (::rename(staged.path_.c_str(), destination.c_str()) != 0) return std::unexpected(last_error());
  staged.committed_ = true;
  // The rename itself should survive a power cut too; a file system that
  // cannot sync a directory is no reason to report a failed write.
  const int dfd = ::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Staged::Staged(Staged&& other) noexcept : path_(std::move(other.path_)), committed_(other.committed_) {
  other.committed_ = true;
}

Staged::~Staged() {
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vesk::credentials
