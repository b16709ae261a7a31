#include "tests/support/process_state.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

namespace vesk::test_support {
namespace {

using namespace std::chrono_literals;

// A child of ours in a process group of its own, sleeping under `name`;
// killed and reaped at the end, whatever the test found.
class SleepingChild {
 public:
  explicit SleepingChild(const char* name) : pid_(::fork()) {
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_NAME, name);
      for (;;) ::pause();
    }
  }
  ~SleepingChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t pid() const { return pid_; }
  bool reap() {
    reaped_ = ::waitpid(pid_, nullptr, 0) == pid_;
    return reaped_;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// A name with blanks and parentheses reads like more fields of the stat line
// to a reader that splits it at blanks or stops at the first ')'.
TEST(ProcessState, FieldsAfterANameThatLooksLikeFieldsAreRead) {
  for (const char* name : {"plain", "a b) Z 1 2 (c", "x) (y"}) {
    SCOPED_TRACE(name);
    SleepingChild sleeping(name);
    const pid_t child = sleeping.pid();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(eventually([&] { return process_name(child) == name && process_state(child) == 'S'; }, 10s));
    const auto stat = process_stat(child);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->parent, ::getpid());
    EXPECT_EQ(stat->group, child);
    EXPECT_FALSE(process_ended(child));
    EXPECT_TRUE(group_has_live_member(child));
    const auto ids = process_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), child), ids.end());

    // Ended but not reaped: a zombie, which no longer runs.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return process_state(child) == 'Z'; }, 10s));
    EXPECT_TRUE(process_ended(child));
    EXPECT_FALSE(group_has_live_member(child));

    ASSERT_TRUE(sleeping.reap());
    EXPECT_FALSE(process_stat(child));
    EXPECT_TRUE(process_ended(child));
  }
}

}  // namespace
}  // namespace vesk::test_support
