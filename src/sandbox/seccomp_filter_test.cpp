// The filter loaded into a child of the test, without bwrap: which socket
// families it leaves open, over every family number the kernel knows and
// beyond, and numbers whose high bits the kernel would drop; which kinds of
// socket pair.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sandbox/seccomp_filter.hpp"

namespace vesk::sandbox {
namespace {

// The family numbers tried: all below AF_MAX and well past it, the largest
// values, and the families a command may use with high bits set.
std::vector<long> tried_families() {
  std::vector<long> families;
  for (long f = 0; f < 128; ++f) families.push_back(f);
  for (long f : {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK}) families.push_back((1L << 32) | f);
  families.push_back(0x7fffffff);
  families.push_back(-1);
  return families;
}

// The values among `tried` for which `attempt` is not refused by the filter
// `program` (no EPERM), as "2 10 16", tried in a child of the test.
std::string open_under(const std::string& program, const std::vector<long>& tried,
                       const std::function<long(long)>& attempt) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    sock_fprog filter{static_cast<unsigned short>(program.size() / sizeof(sock_filter)),
                      reinterpret_cast<sock_filter*>(const_cast<char*>(program.data()))};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter)) {
      ::_exit(2);
    }
    std::string open;
    for (long value : tried) {
      if (attempt(value) >= 0 || errno != EPERM) open += (open.empty() ? "" : " ") + std::to_string(value);
    }
    const bool written = ::write(out[1], open.data(), open.size()) == static_cast<ssize_t>(open.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string open;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) open.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return open;
}

// The families `call` leaves open under `program`. An invalid socket type
// (0) keeps an open family from making anything: the kernel refuses it with
// another error than the filter's EPERM. A pair is asked for as a stream,
// the kind every filter leaves open.
std::string open_families(const std::string& program, long call) {
  const long type = call == SYS_socketpair ? SOCK_STREAM : 0;
  return open_under(program, tried_families(), [call, type](long family) {
    int ends[2];
    const long r = ::syscall(call, family, type, 0L, ends);
    if (r == 0) {
      ::close(ends[0]);
      ::close(ends[1]);
    }
    return r;
  });
}

TEST(SeccompFilter, OnlyTheListedSocketFamiliesStayOpen) {
  struct Case {
    bool network;
    long call;
    std::string open;
  };
  const std::string unix_inet_netlink = fmt::format("{} {} {} {}", AF_UNIX, AF_INET, AF_INET6, AF_NETLINK);
  const std::string inet_netlink = fmt::format("{} {} {}", AF_INET, AF_INET6, AF_NETLINK);
  const std::vector<Case> cases = {
      {true, SYS_socket, unix_inet_netlink},
      {false, SYS_socket, inet_netlink},
      {true, SYS_socketpair, std::to_string(AF_UNIX)},
      {false, SYS_socketpair, std::to_string(AF_UNIX)},
  };
  for (const auto& c : cases) {
    const auto& program = cached_seccomp_program(c.network);
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(open_families(*program, c.call), c.open)
        << (c.call == SYS_socket ? "socket" : "socketpair") << ", network " << c.network;
  }
}

// The kinds of local socket pair left open: with the network off only the
// connected ones (a datagram end can be let go of its pair and aimed at any
// local socket), whatever flags or high bits come with the kind.
TEST(SeccompFilter, SocketPairsOfTheConnectedKindsOnlyWithoutTheNetwork) {
  const long flags = SOCK_CLOEXEC | SOCK_NONBLOCK, high = 1L << 32;
  std::vector<long> kinds;
  for (long kind = 0; kind < 16; ++kind) kinds.push_back(kind);
  for (long kind : {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET}) {
    kinds.insert(kinds.end(), {kind | flags, high | kind});
  }
  auto joined = [](const std::vector<long>& values) { return fmt::format("{}", fmt::join(values, " ")); };
  for (const bool network : {false, true}) {
    const auto& program = cached_seccomp_program(network);
    ASSERT_TRUE(program) << program.error();
    const std::string open = open_under(*program, kinds, [](long kind) {
      int ends[2];
      const long r = ::syscall(SYS_socketpair, static_cast<long>(AF_UNIX), kind, 0L, ends);
      if (r == 0) {
        ::close(ends[0]);
        ::close(ends[1]);
      }
      return r;
    });
    const std::vector<long> connected = {SOCK_STREAM,         SOCK_SEQPACKET,         SOCK_STREAM | flags,
                                         high | SOCK_STREAM, SOCK_SEQPACKET | flags, high | SOCK_SEQPACKET};
    EXPECT_EQ(open, joined(network ? kinds : connected)) << "network " << network;
  }
}

}  // namespace
}  // namespace vesk::sandbox
