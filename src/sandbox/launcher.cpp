#include "sandbox/launcher.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "sandbox/placeholder_guard.hpp"

namespace vesk::sandbox {

namespace {

std::string errno_text(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Calls that reach other processes' memory, the kernel keyrings, the mount
// table or new namespaces: none is needed to build or test code, and each is
// a known way out of a namespace sandbox.
constexpr const char* kRefused[] = {
    "ptrace",       "process_vm_readv", "process_vm_writev", "kcmp",       "keyctl",    "add_key",
    "request_key",  "mount",            "umount",            "umount2",    "pivot_root", "unshare",
    "setns",        "move_mount",       "open_tree",         "fsopen",     "fsconfig",  "fsmount",
    "fspick",       "mount_setattr",    "chroot",            "bpf",        "perf_event_open",
    "userfaultfd",
};

constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                             CLONE_NEWUSER, CLONE_NEWPID,   CLONE_NEWNET, 0x00000080 /* NEWTIME */};

struct Filter {
  scmp_filter_ctx ctx = nullptr;
  ~Filter() {
    if (ctx != nullptr) seccomp_release(ctx);
  }
};

}  // namespace

std::expected<void, std::string> confine_this_process(const LauncherOptions& options) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::unexpected(fmt::format("could not set no_new_privs: {}", errno_text(errno)));
  }
  Filter filter;
  filter.ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (filter.ctx == nullptr) return std::unexpected(std::string("could not create the seccomp filter"));
  const std::uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  auto fail = [](std::string_view what, int rc) {
    return std::unexpected(fmt::format("could not add the seccomp rule for {}: {}", what, errno_text(-rc)));
  };

  for (const char* name : kRefused) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) continue;  // not on this architecture
    if (int rc = seccomp_rule_add(filter.ctx, eperm, nr, 0); rc != 0) return fail(name, rc);
  }
  for (unsigned long flag : kNamespaceFlags) {
    if (int rc = seccomp_rule_add(filter.ctx, eperm, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
        rc != 0) {
      return fail("clone", rc);
    }
  }
  // clone3 passes its flags in memory the filter cannot read; "not
  // implemented" makes the C library fall back to clone, which is checked.
  if (const int nr = seccomp_syscall_resolve_name("clone3"); nr != __NR_SCMP_ERROR) {
    if (int rc = seccomp_rule_add(filter.ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0); rc != 0) return fail("clone3", rc);
  }
  // Pushing input into the controlling terminal would type commands into the
  // shell that started vesk.
  if (int rc = seccomp_rule_add(filter.ctx, eperm, SCMP_SYS(ioctl), 1,
                                SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<scmp_datum_t>(TIOCSTI)));
      rc != 0) {
    return fail("ioctl", rc);
  }
  // Without the network, local sockets (tmux, X11, the session bus, an ssh
  // agent) would still reach programs outside the sandbox.
  if (!options.network) {
    if (int rc = seccomp_rule_add(filter.ctx, eperm, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_EQ, AF_UNIX)); rc != 0) {
      return fail("socket", rc);
    }
  }
  if (int rc = seccomp_load(filter.ctx); rc != 0) {
    return std::unexpected(fmt::format("could not load the seccomp filter: {}", errno_text(-rc)));
  }
  return {};
}

std::string run_helper(std::span<char* const> args) {
  LauncherOptions options;
  std::vector<HoldRequest> holds;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--no-network") {
      options.network = false;
    } else if ((arg == "--hold-dir" || arg == "--hold-file") && i + 1 < args.size()) {
      const auto kind = arg == "--hold-dir" ? PlaceholderKind::directory : PlaceholderKind::file;
      holds.push_back({args[++i], kind});
    } else {
      return fmt::format("unknown option `{}`", arg);
    }
  }
  if (i >= args.size()) return "no command to run";
  // Holding placeholders is the outer launcher's part, before bwrap; the
  // inner one confines itself inside.
  if (!holds.empty()) {
    if (!options.network) return "`--no-network` belongs inside the sandbox, not with `--hold-*`";
    return run_holding(holds, args.subspan(i));
  }
  if (auto confined = confine_this_process(options); !confined) return confined.error();
  std::vector<char*> argv(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return fmt::format("could not run `{}`: {}", argv[0], errno_text(errno));
}

int run_inner_launcher(int argc, char** argv) {
  std::span<char* const> all(argv, static_cast<std::size_t>(argc));
  const std::string error = run_helper(all.size() >= 2 ? all.subspan(2) : std::span<char* const>{});
  std::fprintf(stderr, "vesk: sandbox launcher: %s\n", error.c_str());
  std::fflush(stderr);
  // Ends here, without exit handlers: the process may already be under the
  // filter, which refuses what some of them do (a leak checker's ptrace).
  std::_Exit(126);
}

}  // namespace vesk::sandbox
