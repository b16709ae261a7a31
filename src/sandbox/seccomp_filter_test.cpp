// The filter loaded into a child of the test, without bwrap: which socket
// families it leaves open, over every family number the kernel knows and
// beyond, and numbers whose high bits the kernel would drop.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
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

// The families `call` leaves open under `program`, as "2 10 16". An invalid
// socket type (0) keeps an open family from making anything: the kernel
// refuses it with another error than the filter's EPERM.
std::string open_families(const std::string& program, long call) {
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
    int ends[2];
    std::string open;
    for (long family : tried_families()) {
      const long r = ::syscall(call, family, 0L, 0L, ends);
      if (r >= 0 || errno != EPERM) open += (open.empty() ? "" : " ") + std::to_string(family);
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

}  // namespace
}  // namespace vesk::sandbox
