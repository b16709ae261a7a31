/*
 * Builds the text of a macOS sandbox profile by joining fixed policy strings with generated rules.
 * The base policy denies everything by default and then allows process launching, selected machine
 * queries, shared-memory registration and terminal use. profile then adds reading everywhere, one
 * file-write rule covering every writable root minus the read-only paths, and, on request, the
 * network rules. No path is written into the text: roots and protected paths appear as numbered
 * parameters (WRITABLE_ROOT_n, READ_ONLY_n) for whoever applies the profile to bind.
 */
#include "sandbox/seatbelt_profile.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace vesk::sandbox::seatbelt {

namespace {

// Closed by default; then what ordinary programs need to start, ask the
// system about the machine and use a terminal.
constexpr std::string_view kBasePolicy = R"((version 1)

; closed unless allowed below
(deny default)

; children run under the same policy
(allow process-exec)
(allow process-fork)
(allow signal (target same-sandbox))
(allow process-info* (target same-sandbox))

(allow file-write-data
  (require-all
    (path "/dev/null")
    (vnode-type CHARACTER-DEVICE)))

; what programs commonly ask about the machine
(allow sysctl-read
  (sysctl-name "hw.activecpu")
  (sysctl-name "hw.busfrequency_compat")
  (sysctl-name "hw.byteorder")
  (sysctl-name "hw.cacheconfig")
  (sysctl-name "hw.cachelinesize_compat")
  (sysctl-name "hw.cpufamily")
  (sysctl-name "hw.cpufrequency_compat")
  (sysctl-name "hw.cputype")
  (sysctl-name "hw.l1dcachesize_compat")
  (sysctl-name "hw.l1icachesize_compat")
  (sysctl-name "hw.l2cachesize_compat")
  (sysctl-name "hw.l3cachesize_compat")
  (sysctl-name "hw.logicalcpu_max")
  (sysctl-name "hw.machine")
  (sysctl-name "hw.model")
  (sysctl-name "hw.memsize")
  (sysctl-name "hw.ncpu")
  (sysctl-name "hw.nperflevels")
  (sysctl-name-prefix "hw.optional.arm.")
  (sysctl-name-prefix "hw.optional.armv8_")
  (sysctl-name "hw.packages")
  (sysctl-name "hw.pagesize_compat")
  (sysctl-name "hw.pagesize")
  (sysctl-name "hw.physicalcpu")
  (sysctl-name "hw.physicalcpu_max")
  (sysctl-name "hw.logicalcpu")
  (sysctl-name "hw.cpufrequency")
  (sysctl-name "hw.tbfrequency_compat")
  (sysctl-name "hw.vectorunit")
  (sysctl-name "machdep.cpu.brand_string")
  (sysctl-name "kern.argmax")
  (sysctl-name "kern.hostname")
  (sysctl-name "kern.maxfilesperproc")
  (sysctl-name "kern.maxproc")
  (sysctl-name "kern.osproductversion")
  (sysctl-name "kern.osrelease")
  (sysctl-name "kern.ostype")
  (sysctl-name "kern.osvariant_status")
  (sysctl-name "kern.osversion")
  (sysctl-name "kern.secure_kernel")
  (sysctl-name "kern.sysv.semmns")
  (sysctl-name "kern.usrstack64")
  (sysctl-name "kern.version")
  (sysctl-name "sysctl.proc_cputype")
  (sysctl-name "vm.loadavg")
  (sysctl-name-prefix "hw.perflevel")
  (sysctl-name-prefix "kern.proc.pgrp.")
  (sysctl-name-prefix "kern.proc.pid.")
  (sysctl-name-prefix "net.routetable."))

(allow sysctl-write
  (sysctl-name "kern.grade_cputype"))

(allow iokit-open
  (iokit-registry-entry-class "RootDomainUserClient"))

(allow mach-lookup
  (global-name "com.apple.system.opendirectoryd.libinfo"))

(allow ipc-posix-sem)

; OpenMP runtimes register themselves in shared memory
(allow ipc-posix-shm-read-data
  ipc-posix-shm-write-create
  ipc-posix-shm-write-unlink
  (ipc-posix-name-regex #"^/__KMP_REGISTERED_LIB_[0-9]+$"))

(allow mach-lookup
  (global-name "com.apple.PowerManagement.control"))

; terminals
(allow pseudo-tty)
(allow file-read* file-write* file-ioctl
  (literal "/dev/ptmx"))
(allow file-read* file-write*
  (require-all
    (regex #"^/dev/ttys[0-9]+")
    (extension "com.apple.sandbox.pty")))
; terminals opened before the sandbox keep working
(allow file-ioctl
  (regex #"^/dev/ttys[0-9]+"))
)";

// Appended only when network is requested. It allows one system socket kind, the lookup services
// for directories, security, trust, DNS and system configuration, and route-table reads. The
// leading newline keeps it off the base policy's last line.
constexpr std::string_view kNetworkPolicy = R"(
(allow system-socket
  (require-all
    (socket-domain AF_SYSTEM)
    (socket-protocol 2)))

(allow mach-lookup
  (global-name "com.apple.bsd.dirhelper")
  (global-name "com.apple.system.opendirectoryd.membership")
  (global-name "com.apple.SecurityServer")
  (global-name "com.apple.networkd")
  (global-name "com.apple.ocspd")
  (global-name "com.apple.trustd.agent")
  (global-name "com.apple.SystemConfiguration.DNSConfiguration")
  (global-name "com.apple.SystemConfiguration.configd"))

(allow sysctl-read
  (sysctl-name-regex #"^net.routetable"))
)";

}  // namespace

// The output order is fixed: base, reads, writes, network. The golden-file tests compare the whole
// text, so reordering these steps changes every expected file.
std::string profile(std::size_t writable_roots, std::size_t read_only, bool network) {
  std::string out(kBasePolicy);
  // Reads are never confined; only writes and network are.
  out += "\n(allow file-read*)\n";
  // With no writable roots, no write rule is emitted at all and read_only is ignored. Only the
  // base policy's terminal and /dev/null writes remain.
  if (writable_roots > 0) {
    // The exclusions are built once and repeated under every root. A protected path nested in any
    // writable root therefore stays unwritable. For example, profile(2, 3, …) gives
    // WRITABLE_ROOT_0 and WRITABLE_ROOT_1 each the same three require-not clauses, READ_ONLY_0 to
    // READ_ONLY_2.
    std::string exclusions;
    for (std::size_t j = 0; j < read_only; ++j) {
      fmt::format_to(std::back_inserter(exclusions), " (require-not (subpath (param \"READ_ONLY_{}\")))", j);
    }
    out += "(allow file-write*";
    // Each root is one require-all alternative inside a single allow. A write passes if it falls
    // under some root and under none of the read-only parameters.
    for (std::size_t i = 0; i < writable_roots; ++i) {
      fmt::format_to(std::back_inserter(out), "\n  (require-all (subpath (param \"WRITABLE_ROOT_{}\")){})", i,
                     exclusions);
    }
    out += ")\n";
  }
  if (network) {
    out += kNetworkPolicy;
    // Once network is requested, traffic is open in both directions without address limits.
    out += "\n(allow network-outbound)\n(allow network-inbound)\n";
  }
  return out;
}

}  // namespace vesk::sandbox::seatbelt
