// Several forked processes doing the same thing at the same moment, as
// several vesk processes would: each child waits on one pipe, the parent
// closes it, and every child's read returns together. For tests of state
// that many processes change at once.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

namespace vesk::test_support {

// Runs `work(p)` in `count` forked processes (p = 0 .. count-1), released
// together. A child's exit status is `work`'s answer: 0 for success. Returns
// how many children failed or could not be started or reaped; 0 when all did
// their work. `work` must end in `_exit` terms: it runs in a fork of a
// threaded test, so it should use only what the code under test needs.
inline int failures_of_processes_at_once(int count, const std::function<int(int)>& work) {
  int gate[2];
  if (::pipe(gate) != 0) return count;
  std::vector<pid_t> children;
  int failed = 0;
  for (int p = 0; p < count; ++p) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      ++failed;
      continue;
    }
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(work(p));
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // every child's read returns at once
  for (const pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

}  // namespace vesk::test_support
