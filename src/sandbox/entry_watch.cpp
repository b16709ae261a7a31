#include "sandbox/entry_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "paths/containment.hpp"
#include "sandbox/placeholders.hpp"
#include "support/entry_status.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kDirEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

constexpr std::string_view kStopped = "the command was stopped so that it stays protected";

bool is_file(const fs::path& p) {
  const auto st = support::entry_status(p);
  return st && S_ISREG(st->st_mode);
}

// A rename or unlink records its event while it still holds its directory's
// lock, but a path walk can see the new entry a moment before that. Reading
// the directory waits for that lock, so after it every change begun before
// is in the queue.
void wait_for_changes_in(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // gone or closed to us: its watch tells
  alignas(8) char buffer[512];
  [[maybe_unused]] const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
  ::close(fd);
}

}  // namespace

std::expected<EntryWatch, std::string> EntryWatch::start(const std::vector<fs::path>& paths,
                                                        const std::vector<fs::path>& setup_paths,
                                                        const fs::path& base) {
  support::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return std::unexpected(fmt::format("could not watch the protected paths: {}", std::strerror(errno)));
  std::vector<Watched> watched;
  std::set<fs::path> open, closed;
  auto watch = [&](const fs::path& p, bool setup_only) -> std::optional<std::string> {
    const fs::path dir = p.parent_path();
    // Where no process of this user can ever change a name, nobody but a more
    // privileged one can replace the entry: nothing to watch there.
    if (!open.contains(dir)) {
      if (closed.contains(dir) || closed_for_good(dir)) {
        closed.insert(dir);
        return std::nullopt;
      }
      open.insert(dir);
    }
    const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), kEntryEvents | kDirEvents | IN_ONLYDIR);
    if (wd < 0) return fmt::format("could not watch {}: {}", dir.string(), std::strerror(errno));
    watched.push_back({wd, dir, p.filename().string(), is_file(p), setup_only});
    return std::nullopt;
  };
  for (const auto& p : paths) {
    if (auto error = watch(p, false)) return std::unexpected(std::move(*error));
  }
  const std::unordered_set<std::string> watched_for_the_run(paths.begin(), paths.end());
  for (const auto& p : setup_paths) {
    if (watched_for_the_run.contains(p.string())) continue;
    if (auto error = watch(p, true)) return std::unexpected(std::move(*error));
  }
  return EntryWatch(std::move(fd), std::move(watched), base);
}

std::string EntryWatch::shown(const fs::path& p) const {
  return paths::lexically_within(p, base_, paths::Within::strictly_below) ? p.lexically_relative(base_).string()
                                                                          : p.string();
}

void EntryWatch::note_lock(const fs::path& path) {
  auto lock = seen_lock(path);
  if (!lock) return;  // gone already: nothing to leave behind
  std::erase_if(locks_, [&](const SeenLock& l) { return l.path == path; });
  locks_.push_back(std::move(*lock));
}

std::optional<std::string> EntryWatch::reason_in(const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    return fmt::format("vesk: sandbox: too much changed at once to follow the protected paths; {}", kStopped);
  }
  const std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
  for (const auto& w : watched_) {
    if (w.wd != event.wd) continue;
    const fs::path path = w.dir / w.name;
    if (in_setup_ && ((event.mask & kDirEvents) != 0 || name == w.name)) {
      // Told by the launcher, which says who it is.
      return fmt::format("{} changed while the sandbox was being set up; the command was not started",
                         shown(event.mask & kDirEvents ? w.dir : path));
    }
    if (w.setup_only) continue;
    if (event.mask & kDirEvents) {
      return fmt::format("vesk: sandbox: {}, which holds {}, was moved or removed; {}", shown(w.dir), shown(path),
                         kStopped);
    }
    if (name == w.name) {
      return fmt::format("vesk: sandbox: {} was replaced outside the sandbox; {}", shown(path), kStopped);
    }
    if (w.lock && (event.mask & (IN_CREATE | IN_MOVED_TO)) && name == w.name + ".lock") note_lock(w.dir / name);
  }
  return std::nullopt;
}

std::optional<std::string> EntryWatch::changes() {
  alignas(inotify_event) char buffer[16384];
  // Every event is read, even past the first reason: a lock noted after it
  // is still to be removed.
  std::optional<std::string> why;
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return why;
    for (const char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      auto reason = reason_in(*event);
      if (!why) why = std::move(reason);
    }
  }
}

std::optional<std::string> EntryWatch::changes_by_now() {
  std::set<fs::path> dirs;
  for (const auto& w : watched_) dirs.insert(w.dir);
  for (const auto& dir : dirs) wait_for_changes_in(dir);
  return changes();
}

std::optional<std::string> EntryWatch::end_setup() {
  auto why = changes_by_now();
  in_setup_ = false;
  std::set<int> kept;
  for (const auto& w : watched_) {
    if (!w.setup_only) kept.insert(w.wd);
  }
  for (const auto& w : watched_) {
    if (w.setup_only && !kept.contains(w.wd)) ::inotify_rm_watch(fd_.get(), w.wd);
  }
  std::erase_if(watched_, [](const Watched& w) { return w.setup_only; });
  return why;
}

}  // namespace vesk::sandbox
