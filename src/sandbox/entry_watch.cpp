#include "sandbox/entry_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kDirEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

constexpr std::string_view kStopped = "the command was stopped so that it stays protected";

bool is_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<EntryWatch, std::string> EntryWatch::start(const std::vector<fs::path>& paths, const fs::path& base) {
  support::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return std::unexpected(fmt::format("could not watch the protected paths: {}", std::strerror(errno)));
  std::vector<Watched> watched;
  for (const auto& p : paths) {
    const fs::path dir = p.parent_path();
    // Where this user cannot change a name, nobody but a more privileged
    // one can replace the entry: nothing to watch there.
    if (::access(dir.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) continue;
    const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), kEntryEvents | kDirEvents | IN_ONLYDIR);
    if (wd < 0) return std::unexpected(fmt::format("could not watch {}: {}", dir.string(), std::strerror(errno)));
    watched.push_back({wd, dir, p.filename().string(), is_file(p)});
  }
  return EntryWatch(std::move(fd), std::move(watched), base);
}

std::string EntryWatch::shown(const fs::path& p) const {
  auto [b, q] = std::mismatch(base_.begin(), base_.end(), p.begin(), p.end());
  return b == base_.end() && q != p.end() ? p.lexically_relative(base_).string() : p.string();
}

std::optional<std::string> EntryWatch::changes() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    for (const char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        return fmt::format("vesk: sandbox: too much changed at once to follow the protected paths; {}", kStopped);
      }
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      for (const auto& w : watched_) {
        if (w.wd != event->wd) continue;
        const fs::path path = w.dir / w.name;
        if (event->mask & kDirEvents) {
          return fmt::format("vesk: sandbox: {}, which holds {}, was moved or removed; {}", shown(w.dir),
                             shown(path), kStopped);
        }
        if (name == w.name) {
          return fmt::format("vesk: sandbox: {} was replaced outside the sandbox; {}", shown(path), kStopped);
        }
        if (w.lock && (event->mask & (IN_CREATE | IN_MOVED_TO)) && name == w.name + ".lock") {
          return fmt::format("vesk: sandbox: {} is being replaced; {}", shown(path), kStopped);
        }
      }
    }
  }
}

}  // namespace vesk::sandbox
