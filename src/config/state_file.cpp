/*
 * Reads and writes the configuration's own files through POSIX calls. The read opens the path once
 * and checks the opened descriptor with fstat, so the type check, the contents and the
 * device/inode identity all come from the same file. read_state_file is the same read without the
 * identity. The write takes its permission bits from the current target, or uses 0600, and passes
 * the text to support::write_atomically.
 */
#include "config/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config_error.hpp"
#include "support/atomic_file.hpp"
#include "support/fd_io.hpp"
#include "support/last_error.hpp"
#include "support/utf8.hpp"

namespace vesk::config {

namespace {

using support::last_error;

}  // namespace

std::expected<std::optional<FileText>, std::error_code> read_state_file_with_identity(
    const std::filesystem::path& path) {
  // O_NONBLOCK so that a FIFO planted in the file's place cannot hang a start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Only a missing file counts as "none"; any other open failure, such as a denied permission, is
  // returned as the errno code.
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<FileText>();
    return std::unexpected(last_error());
  }
  // Closes the descriptor on every return path once open has succeeded.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  // A directory is reported as EISDIR; any other non-regular file (FIFO, device, socket) is
  // reported as not_a_file.
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::error_code(EISDIR, std::generic_category()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(make_error_code(ReadFailure::not_a_file));
  auto text = support::read_to_end(fd);
  // read_to_end's error is an errno value, wrapped here in the generic category.
  if (!text) return std::unexpected(std::error_code(text.error(), std::generic_category()));
  // Device and inode come from the same fstat that passed the type check.
  FileText file{std::move(*text), info.st_dev, info.st_ino};
  // The check runs after the whole text has been read; text that is not UTF-8 is an error, never
  // "none".
  if (!support::utf8::is_valid(file.text)) return std::unexpected(make_error_code(ReadFailure::invalid_utf8));
  return std::optional<FileText>(std::move(file));
}

std::expected<std::optional<std::string>, std::error_code> read_state_file(
    const std::filesystem::path& path) {
  auto file = read_state_file_with_identity(path);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*file)->text));
}

std::expected<void, std::error_code> write_state_file(const std::filesystem::path& path,
                                                      std::string_view text) {
  // The mode for a new file, and also for an existing path that is not a regular file.
  mode_t mode = 0600;
  struct stat info {};
  // stat, following a link: the write lands where the link leads, so that
  // file's bits are the ones to keep.
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) mode = info.st_mode & 07777;
  auto written = support::write_atomically(
      path, text, {.mode = mode, .sync = true, .create_parent = true, .parent_mode = 0700});
  // Only the code of the writer's error reaches the caller.
  if (!written) return std::unexpected(written.error().code);
  return {};
}

}  // namespace vesk::config
