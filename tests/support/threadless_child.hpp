// Runs the current test again in a fresh process that may not start a
// thread: it runs as an unprivileged user whose process limit is zero, so
// every clone fails the way it does when a real limit is reached. A fresh
// process (not only a fork) so that no thread or process-wide state from
// earlier tests is inherited. For the paths that must turn a refused thread
// into an error instead of ending the program.
//
//   TEST(Thing, ARefusedThreadIsAnError) {
//     if (!test_support::in_threadless_child()) {
//       auto child = test_support::rerun_without_threads();
//       EXPECT_TRUE(child.passed) << child.output;
//       return;
//     }
//     ... the case itself, with its EXPECTs ...
//   }
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::test_support {

inline constexpr const char* kThreadlessChild = "VESK_TEST_THREADLESS_CHILD";

inline bool in_threadless_child() { return std::getenv(kThreadlessChild) != nullptr; }

struct ThreadlessOutcome {
  bool passed = false;  // exited 0: every expectation of the case held
  std::string output;   // the child's stdout and stderr, with how it ended
};

inline ThreadlessOutcome rerun_without_threads() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  // Made before the fork: the parent may have threads, so the child calls
  // nothing that allocates.
  std::vector<std::string> env_text{std::string(kThreadlessChild) + "=1",
                                    // The leak check needs a thread; the child has none to give.
                                    "ASAN_OPTIONS=detect_leaks=0"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("ASAN_OPTIONS=")) continue;
    env_text.emplace_back(*e);
  }
  std::vector<const char*> env;
  for (const auto& entry : env_text) env.push_back(entry.c_str());
  env.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {false, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) return {false, "fork failed"};
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    constexpr gid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
    // After the change of user: a limit already exceeded at that change
    // would refuse the exec as well.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(126);
    const char* argv[] = {"threadless-child", filter.c_str(), nullptr};
    ::execve("/proc/self/exe", const_cast<char* const*>(argv), const_cast<char* const*>(env.data()));
    ::_exit(127);
  }
  ::close(out[1]);
  ThreadlessOutcome outcome;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    outcome.passed = WEXITSTATUS(status) == 0;
    outcome.output += "\n[exited " + std::to_string(WEXITSTATUS(status)) + "]";
  } else if (WIFSIGNALED(status)) {
    outcome.output += "\n[killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  }
  return outcome;
}

}  // namespace vesk::test_support
