// For tests of permission errors: root reads and writes every file whatever
// its mode, so such a case proves nothing when the tests run as root, as they
// do in CI. `run_unprivileged` runs the case as an ordinary user: as root it
// forks a child that drops to nobody (uid and gid 65534) for good and runs
// the body there, with a scratch directory of its own as TMPDIR; anyone else
// runs the body in place.
//
// The child prints its own failures as they happen; the parent learns of them
// through the child's exit status and fails the test too. The body must make
// its own files (under the temporary directory) so that nobody owns them.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace vesk::support::testing {

inline constexpr uid_t kUnprivilegedId = 65534;

namespace unprivileged_detail {

// _exit, so the child runs none of the parent's exit handlers (nor the test
// runner's report), but flushed first so its failure messages are not lost.
[[noreturn]] inline void child_exit(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

inline bool drop_privileges() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) {
    return false;
  }
  // A drop that could be undone would let a fault in the body hide behind root again.
  return ::geteuid() == kUnprivilegedId && ::getegid() == kUnprivilegedId && ::setuid(0) != 0;
}

inline std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace unprivileged_detail

template <typename Body>
void run_unprivileged(Body&& body) {
  namespace fs = std::filesystem;
  using namespace unprivileged_detail;
  if (::geteuid() != 0) {
    body();
    return;
  }
  // Removed as root, whatever modes the body left behind.
  const test_support::TempDir made("vesk-unprivileged");
  const fs::path scratch = made.path();
  ASSERT_EQ(::chown(scratch.c_str(), kUnprivilegedId, kUnprivilegedId), 0) << std::strerror(errno);

  // The body runs ordinary code in the child; that is sound because a case
  // starts no threads of its own before this point.
  std::fflush(nullptr);  // or the child would print the parent's buffered output again
  const pid_t child = ::fork();
  ASSERT_NE(child, -1) << std::strerror(errno);
  if (child == 0) {
    if (!drop_privileges()) {
      std::fprintf(stderr, "could not drop to uid %u: %s\n", unsigned{kUnprivilegedId}, std::strerror(errno));
      child_exit(3);
    }
    ::setenv("TMPDIR", scratch.c_str(), 1);
    // An exception must not reach the test runner's handler here: the child
    // would go on to run the rest of the suite.
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "unprivileged test body threw: %s\n", e.what());
      child_exit(2);
    } catch (...) {
      std::fprintf(stderr, "unprivileged test body threw\n");
      child_exit(2);
    }
    child_exit(::testing::Test::HasFailure() ? 1 : 0);
  }

  int status = 0;
  while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(passed) << "the case run as uid " << kUnprivilegedId << " failed (" << describe(status) << ")";
}

}  // namespace vesk::support::testing
