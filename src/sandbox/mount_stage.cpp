#include "sandbox/mount_stage.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "sandbox/argument_file.hpp"
#include "support/unique_fd.hpp"

namespace vesk::sandbox {

namespace {

struct Bind {
  std::string source;
  std::string place;
  bool read_only;
};

struct Stage {
  int ready = -1;
  int go = -1;
  int filter = -1;
  std::vector<Bind> binds;
  std::vector<std::string> command;
};

std::string stage_failure(std::string_view what, int error) {
  return fmt::format("could not {}: {}", what, std::strerror(error));
}

std::optional<int> fd_number(std::string_view text) {
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc{} || end != text.data() + text.size() || fd < 0) return std::nullopt;
  return fd;
}

std::expected<Stage, std::string> parse_stage(std::span<const std::string> args) {
  Stage stage;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if ((arg == "--bind" || arg == "--ro-bind") && i + 2 < args.size()) {
      stage.binds.push_back({args[i + 1], args[i + 2], arg == "--ro-bind"});
      i += 2;
      continue;
    }
    if ((arg == "--ready-fd" || arg == "--go-fd" || arg == "--seccomp") && i + 1 < args.size()) {
      const auto fd = fd_number(args[++i]);
      if (!fd) return std::unexpected(fmt::format("bad descriptor `{}`", args[i]));
      (arg == "--ready-fd" ? stage.ready : arg == "--go-fd" ? stage.go : stage.filter) = *fd;
      continue;
    }
    return std::unexpected(fmt::format("unknown option `{}`", arg));
  }
  if (stage.ready < 0 || stage.go < 0 || stage.filter < 0) return std::unexpected("the mount stage lacks a descriptor");
  stage.command.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  if (stage.command.empty()) return std::unexpected("no command to run");
  return stage;
}

// `path` reached without a link on the way, the last entry included.
support::UniqueFd open_linkless(const std::string& path) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return support::UniqueFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

std::optional<std::string> bind_one(const Bind& b) {
  const support::UniqueFd source = open_linkless(b.source);
  if (!source) return stage_failure(fmt::format("bind {}", b.source), errno);
  // A copy of what is mounted there and below, detached until it is placed.
  const support::UniqueFd tree(static_cast<int>(
      ::syscall(SYS_open_tree, source.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE)));
  if (!tree) return stage_failure(fmt::format("bind {}", b.source), errno);
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (b.read_only ? MOUNT_ATTR_RDONLY : 0);
  if (::syscall(SYS_mount_setattr, tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) {
    return stage_failure(fmt::format("bind {}", b.source), errno);
  }
  const support::UniqueFd place = open_linkless(b.place);
  if (!place) return stage_failure(fmt::format("bind onto {}", b.place), errno);
  if (::syscall(SYS_move_mount, tree.get(), "", place.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) !=
      0) {
    return stage_failure(fmt::format("bind onto {}", b.place), errno);
  }
  return std::nullopt;
}

// Every capability gone for good: from the bounding and ambient sets (an
// exec as root would otherwise take them back) and from this process.
std::optional<std::string> drop_capabilities() {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    return stage_failure("drop the capabilities", errno);
  }
  // CAP_SETPCAP last: the others go by it.
  for (int cap = CAP_LAST_CAP; cap >= 0; --cap) {
    if (cap == CAP_SETPCAP) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
      return stage_failure("drop the capabilities", errno);
    }
  }
  if (::prctl(PR_CAPBSET_DROP, CAP_SETPCAP, 0, 0, 0) != 0) return stage_failure("drop the capabilities", errno);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return stage_failure("drop the capabilities", errno);
  return std::nullopt;
}

std::optional<std::string> load_filter(int fd) {
  auto program = read_from_start(fd);
  if (!program) return program.error();
  ::close(fd);
  if (program->empty() || program->size() % sizeof(sock_filter) != 0) return "the seccomp filter is malformed";
  sock_fprog fprog{static_cast<unsigned short>(program->size() / sizeof(sock_filter)),
                   reinterpret_cast<sock_filter*>(program->data())};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return stage_failure("set no_new_privs", errno);
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) return stage_failure("load the seccomp filter", errno);
  return std::nullopt;
}

}  // namespace

std::string run_mount_stage(std::span<const std::string> args) {
  auto stage = parse_stage(args);
  if (!stage) return stage.error();
  // A bind may land on the working directory or above it: the command then
  // starts in what is mounted there now.
  char* here = ::getcwd(nullptr, 0);
  const std::string cwd = here != nullptr ? here : "";
  std::free(here);
  for (const auto& b : stage->binds) {
    if (auto error = bind_one(b)) return *error;
  }
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) return stage_failure("enter the working directory", errno);
  // Told, then held until the launcher outside has looked that nothing it
  // watches changed meanwhile: the end of file means no.
  char byte = '1';
  if (::write(stage->ready, &byte, 1) != 1) return stage_failure("tell the launcher", errno);
  ::close(stage->ready);
  ssize_t n;
  while ((n = ::read(stage->go, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return "the launcher did not let the command start";
  ::close(stage->go);
  if (auto error = drop_capabilities()) return *error;
  if (auto error = load_filter(stage->filter)) return *error;
  std::vector<char*> argv;
  for (auto& w : stage->command) argv.push_back(w.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return fmt::format("could not run `{}`: {}", stage->command.front(), std::strerror(errno));
}

}  // namespace vesk::sandbox
