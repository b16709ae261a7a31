/*
 * Reads the bwrap argument list vesk builds, collecting each path an option names as a mount
 * source or place, and refuses any unknown option so no mount escapes the check. Each collected
 * path is then opened with O_PATH while refusing every symbolic link, through openat2 or, where
 * the kernel lacks it, one component at a time. The entries on the way to all paths are listed
 * too, for the watch set before the check.
 */
#include "sandbox/mount_check.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "support/entry_status.hpp"
#include "support/process_wait.hpp"
#include "support/unique_fd.hpp"

namespace vesk::sandbox {

namespace fs = std::filesystem;

namespace {

enum class Named { none, place, try_bind, bind, link };

struct Option {
  std::string_view name;
  int arguments;
  Named paths;
};

// The options vesk gives bwrap, with what their arguments name.
constexpr std::array kOptions = {
    Option{"--die-with-parent", 0, Named::none},
    Option{"--new-session", 0, Named::none},
    Option{"--unshare-pid", 0, Named::none},
    Option{"--unshare-net", 0, Named::none},
    Option{"--cap-drop", 1, Named::none},
    Option{"--cap-add", 1, Named::none},
    Option{"--seccomp", 1, Named::none},
    Option{"--chdir", 1, Named::none},
    Option{"--info-fd", 1, Named::none},
    Option{"--block-fd", 1, Named::none},
    Option{"--dev", 1, Named::place},
    Option{"--proc", 1, Named::place},
    Option{"--tmpfs", 1, Named::place},
    Option{"--remount-ro", 1, Named::place},
    Option{"--bind", 2, Named::bind},
    Option{"--ro-bind", 2, Named::bind},
    Option{"--bind-try", 2, Named::try_bind},
    Option{"--ro-bind-try", 2, Named::try_bind},
    Option{"--symlink", 2, Named::link},
};

// The paths found so far, each once with its way of being named.
struct Found {
  std::vector<MountPath> paths;
  // The key holds both flags, so one path named once plainly and once as a try bind is kept twice.
  std::set<std::tuple<std::string, bool, bool>> seen;

  void add(MountPath p) {
    if (seen.emplace(p.path.string(), p.may_be_missing, p.parent_only).second) paths.push_back(std::move(p));
  }
};

// The first entry on the way to `p` that is a link, if one is.
std::optional<fs::path> first_link(const fs::path& p) {
  fs::path at;
  for (const auto& part : p) {
    at /= part;
    // Stops at the outermost link, the one whose swap redirects everything below it.
    if (support::entry_is_link(at)) return at;
  }
  return std::nullopt;
}

// Opens nothing: O_PATH with every link refused, the last one included.
int open_without_links(const fs::path& p) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how));
}

// Kernels before 5.6 lack openat2: the same, one entry at a time.
int open_walking(const fs::path& p) {
  support::UniqueFd at(::open("/", O_PATH | O_CLOEXEC | O_DIRECTORY));
  for (const auto& part : p.relative_path()) {
    if (!at) return -1;
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, hence the fstat that
    // follows.
    at = support::UniqueFd(::openat(at.get(), part.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (at && ::fstat(at.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
  }
  // When the last openat failed, its errno stays for the caller.
  return at ? at.release() : -1;
}

}  // namespace

std::expected<std::vector<MountPath>, std::string> mount_paths(std::span<const std::string> argv) {
  Found out;
  // Starts at 1 to pass bwrap's own name; after "--" come the command's words, which name no
  // mount.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--") break;
    const auto option = std::find_if(kOptions.begin(), kOptions.end(),
                                     [&](const Option& o) { return o.name == argv[i]; });
    if (option == kOptions.end()) return std::unexpected(fmt::format("unknown bwrap option `{}`", argv[i]));
    // Example: "bwrap --bind a" has size 3; at i = 1, 1 + 2 >= 3, so it is refused rather than
    // read past the end.
    if (i + static_cast<std::size_t>(option->arguments) >= argv.size()) {
      return std::unexpected(fmt::format("`{}` lacks its arguments", argv[i]));
    }
    const std::string& first = argv[i + 1];
    // Only bind options use the second word; a one-argument option reads its single argument as
    // both.
    const std::string& second = option->arguments == 2 ? argv[i + 2] : first;
    switch (option->paths) {
      case Named::none:
        break;
      case Named::place:
        out.add({first});
        break;
      case Named::bind:
      case Named::try_bind:
        out.add({first, option->paths == Named::try_bind});
        out.add({second, option->paths == Named::try_bind});
        break;
      case Named::link:
        // The first word of --symlink is the link's text, not a host path; only where bwrap makes
        // the link is checked.
        out.add({second, false, true});
        break;
    }
    // Skips the arguments just read, so a path that spells an option name is not taken for one.
    i += static_cast<std::size_t>(option->arguments);
  }
  return std::move(out.paths);
}

std::optional<std::string> mount_path_fault(const MountPath& p) {
  const fs::path path = p.parent_only ? p.path.parent_path() : p.path;
  int fd = open_without_links(path);
  // ENOSYS means openat2 is missing, not that the path failed.
  if (fd < 0 && errno == ENOSYS) fd = open_walking(path);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  const int error = errno;
  // A missing source of a try bind mounts nothing, so it is no fault.
  if (error == ENOENT && p.may_be_missing) return std::nullopt;
  if (error == ELOOP) {
    const auto link = first_link(path);
    // Falls back to the whole path when no link is found on a second look, since the entry may
    // have changed between the two.
    return fmt::format("{} is a symbolic link, so it cannot be mounted safely; the command was not started",
                       link.value_or(path).string());
  }
  return fmt::format("could not check {}: {}", path.string(), support::process_wait::errno_text(error));
}

std::vector<fs::path> entries_on_the_way(const std::vector<MountPath>& paths) {
  std::set<fs::path> seen;
  std::vector<fs::path> out;
  for (const auto& p : paths) {
    fs::path at;
    for (const auto& part : p.path) {
      at /= part;
      // has_relative_path leaves out "/" itself; "/a/b" gives "/a" and then "/a/b".
      if (at.has_relative_path() && seen.insert(at).second) out.push_back(at);
    }
  }
  return out;
}

}  // namespace vesk::sandbox
