#include "sandbox/seccomp_filter.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>

#include "support/process_wait.hpp"

namespace vesk::sandbox {

namespace {

using support::process_wait::errno_text;

// Calls that reach other processes' memory, the kernel keyrings, the mount
// table or new namespaces: none is needed to build or test code, and each is
// a known way out of a namespace sandbox. io_uring too: the kernel runs a
// ring's operations (making and connecting a socket among them) without
// passing them through this filter, so a ring would make the very sockets
// refused below.
constexpr const char* kRefused[] = {
    "ptrace",       "process_vm_readv", "process_vm_writev", "kcmp",       "keyctl",    "add_key",
    "request_key",  "mount",            "umount",            "umount2",    "pivot_root", "unshare",
    "setns",        "move_mount",       "open_tree",         "fsopen",     "fsconfig",  "fsmount",
    "fspick",       "mount_setattr",    "chroot",            "bpf",        "perf_event_open",
    "userfaultfd",  "io_uring_setup",   "io_uring_enter",    "io_uring_register",
};

// The socket families a command may open, as allow-lists, so a family a later
// kernel brings is refused until someone decides otherwise. Everything left
// out (vsock, which no network namespace confines; raw packets; bluetooth;
// the kernel's crypto sockets; …) is of no use to building and testing code.
// With the network on: local sockets, the internet, and netlink, which name
// resolution and interface listing use.
constexpr int kNetworkFamilies[] = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK};
// With it off, nothing local: a local socket (tmux, X11, the session bus, an
// ssh agent) would reach a program outside the sandbox. The internet families
// and netlink reach only the empty network namespace bwrap made.
constexpr int kIsolatedFamilies[] = {AF_INET, AF_INET6, AF_NETLINK};
// socketpair's two ends are joined to each other and to nothing else; build
// tools and language runtimes use them to talk to their own children.
constexpr int kPairFamilies[] = {AF_UNIX};
// Only the connected kinds stay joined. A datagram end is let go by a
// connect to AF_UNSPEC, and can then send to any local socket by its path:
// the system log, the journal, the service manager's notify socket. The
// kernel reads the kind from the type's low four bits, the rest are flags.
constexpr int kIsolatedPairKinds[] = {SOCK_STREAM, SOCK_SEQPACKET};
constexpr scmp_datum_t kSocketKindBits = 0xf;

constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                             CLONE_NEWUSER, CLONE_NEWPID,   CLONE_NEWNET, 0x00000080 /* NEWTIME */};

struct Filter {
  scmp_filter_ctx ctx = nullptr;
  ~Filter() {
    if (ctx != nullptr) seccomp_release(ctx);
  }
};

// Refuses `call` unless its first argument, a socket family, is one of
// `allowed`. A rule cannot join two comparisons of one argument, so the list
// goes in as its complement: each number up to the largest allowed one that
// is not allowed, and every number above it. The comparisons take the
// argument's 64 bits where the kernel reads only the low 32 (an int): a
// family with high bits set is above the largest, not taken for the family
// its low bits name. Gives the failing rule's negative errno.
std::expected<void, int> refuse_families_except(scmp_filter_ctx ctx, int call, std::span<const int> allowed) {
  const int largest = *std::max_element(allowed.begin(), allowed.end());
  const std::uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  for (int family = 0; family < largest; ++family) {
    if (std::find(allowed.begin(), allowed.end(), family) != allowed.end()) continue;
    if (int rc = seccomp_rule_add(ctx, eperm, call, 1, SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family)));
        rc != 0) {
      return std::unexpected(rc);
    }
  }
  if (int rc = seccomp_rule_add(ctx, eperm, call, 1, SCMP_A0(SCMP_CMP_GT, static_cast<scmp_datum_t>(largest)));
      rc != 0) {
    return std::unexpected(rc);
  }
  return {};
}

// Refuses socketpair for every kind of socket but `allowed`. The kind bits
// are compared alone, so flags or high bits never pass a refused kind.
std::expected<void, int> refuse_pair_kinds_except(scmp_filter_ctx ctx, std::span<const int> allowed) {
  for (scmp_datum_t kind = 0; kind <= kSocketKindBits; ++kind) {
    if (std::find(allowed.begin(), allowed.end(), static_cast<int>(kind)) != allowed.end()) continue;
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socketpair), 1,
                                  SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketKindBits, kind));
        rc != 0) {
      return std::unexpected(rc);
    }
  }
  return {};
}

std::expected<void, std::string> add_rules(scmp_filter_ctx ctx, bool network) {
  const std::uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  auto fail = [](std::string_view what, int rc) {
    return std::unexpected(fmt::format("could not add the seccomp rule for {}: {}", what, errno_text(-rc)));
  };
  for (const char* name : kRefused) {
    // A name libseccomp does not know would be a call left open: no filter
    // then. (A call this architecture lacks resolves, and adds no rule.)
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return std::unexpected(fmt::format("the seccomp library does not know `{}`", name));
    if (int rc = seccomp_rule_add(ctx, eperm, nr, 0); rc != 0) return fail(name, rc);
  }
  for (unsigned long flag : kNamespaceFlags) {
    if (int rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)); rc != 0) {
      return fail("clone", rc);
    }
  }
  // clone3 passes its flags in memory the filter cannot read; "not
  // implemented" makes the C library fall back to clone, which is checked.
  if (const int nr = seccomp_syscall_resolve_name("clone3"); nr != __NR_SCMP_ERROR) {
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0); rc != 0) return fail("clone3", rc);
  }
  // Pushing input into the controlling terminal would type commands into the
  // shell that started vesk.
  if (int rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(ioctl), 1,
                                SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<scmp_datum_t>(TIOCSTI)));
      rc != 0) {
    return fail("ioctl", rc);
  }
  const std::span<const int> families = network ? std::span<const int>(kNetworkFamilies) : kIsolatedFamilies;
  if (auto added = refuse_families_except(ctx, SCMP_SYS(socket), families); !added) {
    return fail("socket", added.error());
  }
  if (auto added = refuse_families_except(ctx, SCMP_SYS(socketpair), kPairFamilies); !added) {
    return fail("socketpair", added.error());
  }
  // With the network on, every local socket is open anyway.
  if (!network) {
    if (auto added = refuse_pair_kinds_except(ctx, kIsolatedPairKinds); !added) return fail("socketpair", added.error());
  }
  return {};
}

std::expected<support::UniqueFd, std::string> memory_file() {
  support::UniqueFd fd(::memfd_create("vesk-seccomp", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::unexpected(fmt::format("could not make a memory file: {}", errno_text(errno)));
  // Descriptor numbers below 3 are the standard streams of the processes
  // that start children from here; a closed one must not be taken.
  if (fd.get() < 3) {
    fd = support::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!fd) return std::unexpected(fmt::format("could not make a memory file: {}", errno_text(errno)));
  }
  return fd;
}

}  // namespace

std::expected<std::string, std::string> seccomp_program(bool network) {
  Filter filter;
  filter.ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (filter.ctx == nullptr) return std::unexpected(std::string("could not create the seccomp filter"));
  // The rules name this machine's own calls. A 64-bit process can still enter
  // the kernel through the 32-bit table (int 0x80, where socketcall hides a
  // socket's family in memory) or with x32 numbers (the 0x40000000 bit),
  // which no rule here would recognise. libseccomp sends both to this action;
  // its default ends only the calling thread, leaving the rest of the program
  // to run on without it. End the whole process.
  if (int rc = seccomp_attr_set(filter.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc != 0) {
    return std::unexpected(fmt::format("could not set the seccomp filter's foreign-call action: {}", errno_text(-rc)));
  }
  if (auto added = add_rules(filter.ctx, network); !added) return std::unexpected(added.error());
  auto file = memory_file();
  if (!file) return std::unexpected(file.error());
  if (int rc = seccomp_export_bpf(filter.ctx, file->get()); rc != 0) {
    return std::unexpected(fmt::format("could not export the seccomp filter: {}", errno_text(-rc)));
  }
  std::string program;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file->get(), buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("could not read the seccomp filter: {}", errno_text(errno)));
    if (n == 0) break;
    program.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  if (program.empty()) return std::unexpected(std::string("the seccomp filter came out empty"));
  return program;
}

const std::expected<std::string, std::string>& cached_seccomp_program(bool network) {
  if (network) {
    static const auto with_network = seccomp_program(true);
    return with_network;
  }
  static const auto without_network = seccomp_program(false);
  return without_network;
}

std::expected<support::UniqueFd, std::string> program_file(std::string_view program) {
  auto file = memory_file();
  if (!file) return file;
  for (std::string_view rest = program; !rest.empty();) {
    const ssize_t n = ::write(file->get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("could not write the seccomp filter: {}", errno_text(errno)));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Whoever else could reach the file cannot change the filter under bwrap.
  if (::fcntl(file->get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0 ||
      ::lseek(file->get(), 0, SEEK_SET) != 0) {
    return std::unexpected(fmt::format("could not seal the seccomp filter: {}", errno_text(errno)));
  }
  return file;
}

}  // namespace vesk::sandbox
