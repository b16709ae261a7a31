#include "checkpoint/restore_intent.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "support/atomic_file.hpp"
#include "support/fd_io.hpp"

namespace vesk::checkpoint::detail {

namespace {

using namespace std::chrono_literals;

std::string intent_dir(const std::string& git_dir) { return git_dir + "/restoring"; }
std::string intent_path(const std::string& git_dir, const std::string& owner) {
  return intent_dir(git_dir) + "/" + owner;
}

CheckpointError io_error(const std::string& path, int err) {
  return CheckpointError::io(path, {err, std::generic_category()});
}

// "<snapshot> <undo>\n", the whole line or nothing.
std::optional<UnfinishedRestore> parse(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 == text.size()) return std::nullopt;
  return UnfinishedRestore{std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
}

// Long enough for a child started on a loaded machine to reach its program.
constexpr auto kChildStartPatience = 10s;

CheckpointError another_restore(const std::string& path) {
  return CheckpointError{CheckpointError::Command{"read-tree", fmt::format("another restore is going on ({})", path)}};
}

// Takes the lock `operation` on `fd`, waiting up to `patience` for a holder
// to let go: a git an earlier run left running, or a child another thread of
// this process is starting, which holds a copy of every descriptor (ours
// included) until it runs its program. 0, EWOULDBLOCK when it never let go,
// or the errno of the failure.
int lock_with_patience(int fd, int operation, std::chrono::milliseconds patience) {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (std::chrono::steady_clock::now() >= give_up) return EWOULDBLOCK;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

}  // namespace

std::expected<std::shared_ptr<support::UniqueFd>, CheckpointError> write_restore_intent(
    const std::string& git_dir, const std::string& owner, const UnfinishedRestore& restore) {
  if (auto made = support::create_directories(intent_dir(git_dir), 0700); !made) {
    return std::unexpected(CheckpointError::io(intent_dir(git_dir), made.error().code));
  }
  const std::string path = intent_path(git_dir, owner);
  auto fd = std::make_shared<support::UniqueFd>(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd->get() < 0) return std::unexpected(io_error(path, errno));
  // Opening the owner waited for any git of an earlier run; one holding the
  // lock past a child's start is not ours to wait for.
  if (const int err = lock_with_patience(fd->get(), LOCK_EX, kChildStartPatience); err != 0) {
    if (err == EWOULDBLOCK) return std::unexpected(another_restore(path));
    return std::unexpected(io_error(path, err));
  }
  // Written in place rather than renamed over: the lock belongs to this very
  // file. A kill halfway leaves a line the reader does not take, and git had
  // not started then.
  const std::string line = fmt::format("{} {}\n", restore.snapshot, restore.undo);
  if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(io_error(path, errno));
  if (const int err = support::write_fully(fd->get(), line); err != 0) return std::unexpected(io_error(path, err));
  // Before git changes a file, or a power cut could keep the files and lose the note.
  if (::fdatasync(fd->get()) != 0) return std::unexpected(io_error(path, errno));
  return fd;
}

std::expected<std::optional<UnfinishedRestore>, CheckpointError> read_restore_intent(
    const std::string& git_dir, const std::string& owner, std::chrono::milliseconds patience) {
  const std::string path = intent_path(git_dir, owner);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(io_error(path, errno));
  }
  // A git left running by a killed vesk may still be changing the tree.
  if (const int err = lock_with_patience(fd.get(), LOCK_SH, patience); err != 0) {
    if (err != EWOULDBLOCK) return std::unexpected(io_error(path, err));
    return std::unexpected(CheckpointError{CheckpointError::Command{
        "read-tree", fmt::format("a restore of an earlier run is still going on ({})", path)}});
  }
  auto text = support::read_to_end(fd.get());
  if (!text) return std::unexpected(io_error(path, text.error()));
  auto restore = parse(*text);
  // A note its writer never finished: git was not started yet.
  if (!restore) remove_restore_intent(git_dir, owner);
  return restore;
}

std::expected<std::shared_ptr<support::UniqueFd>, CheckpointError> hold_restore_intent(const std::string& git_dir,
                                                                                      const std::string& owner) {
  const std::string path = intent_path(git_dir, owner);
  auto fd = std::make_shared<support::UniqueFd>(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd->get() < 0) {
    if (errno == ENOENT) return nullptr;
    return std::unexpected(io_error(path, errno));
  }
  if (const int err = lock_with_patience(fd->get(), LOCK_EX, kChildStartPatience); err != 0) {
    if (err == EWOULDBLOCK) return std::unexpected(another_restore(path));
    return std::unexpected(io_error(path, err));
  }
  return fd;
}

bool restore_intent_exists(const std::string& git_dir, const std::string& owner) {
  return ::access(intent_path(git_dir, owner).c_str(), F_OK) == 0;
}

void remove_restore_intent(const std::string& git_dir, const std::string& owner) {
  // The note last: a process killed in between leaves it, and the next
  // settling looks again.
  for (const std::string& index : {move_index_path(git_dir, owner), scratch_index_path(git_dir, owner)}) {
    ::unlink(index.c_str());
    ::unlink((index + ".lock").c_str());
  }
  ::unlink(intent_path(git_dir, owner).c_str());
}

std::string move_index_path(const std::string& git_dir, const std::string& owner) {
  return fmt::format("{}/.{}.move", intent_dir(git_dir), owner);
}

std::string scratch_index_path(const std::string& git_dir, const std::string& owner) {
  return fmt::format("{}/.{}.index", intent_dir(git_dir), owner);
}

}  // namespace vesk::checkpoint::detail
