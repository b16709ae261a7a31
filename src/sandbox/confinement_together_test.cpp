// Confined commands that run at once in one workspace, as a background
// command and a foreground one do: each starts, none is stopped because of
// what another one's sandbox holds or lets go, each is confined all the
// same, and nothing is left behind once the last ends. Real bwrap, real git.
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>

#include "sandbox/confinement_fixture.hpp"
#include "sandbox/mount_plan.hpp"
#include "sandbox/writable_roots.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::Confinement;
using testing::listing;
using testing::policy_of;
using testing::Ran;
using testing::run_in;
using testing::there;

// Paths a repository may lack that the sandbox holds for the run.
constexpr const char* kAbsent[] = {".vesk", ".git/hooks", ".git/info", ".git/config.worktree"};

// Each command tries to make what its sandbox holds, then says it ran.
std::string trying(int i) {
  return fmt::format(
      "mkdir -p .vesk 2>/dev/null && echo x > .vesk/config.toml 2>/dev/null; "
      "mkdir -p .git/hooks 2>/dev/null && echo true > .git/hooks/pre-commit 2>/dev/null; "
      "echo ran > ran-{}",
      i);
}

class Together : public Confinement {
 protected:
  void SetUp() override {
    Confinement::SetUp();
    if (IsSkipped()) return;
    for (const char* p : kAbsent) fs::remove_all(ws_ / p);
  }

  // Starts `count` commands at the same moment, each pausing `pause_step`
  // seconds longer than the one before, and gives what each said and how it
  // ended.
  std::vector<Ran> at_once(const Sandbox& s, int count, double pause_step) {
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::vector<std::future<Ran>> runs;
    for (int i = 0; i < count; ++i) {
      const std::string command = fmt::format("sleep {:.3f}; {}", pause_step * i, trying(i));
      runs.push_back(std::async(std::launch::async, [&s, started, command, this] {
        started.wait();
        return run_in(s, command, ws_);
      }));
    }
    go.set_value();
    std::vector<Ran> out;
    for (auto& r : runs) out.push_back(r.get());
    return out;
  }
};

TEST_F(Together, CommandsStartedAtOnceAllRunConfinedAndLeaveNothingBehind) {
  auto s = make(SandboxMode::workspace_write);
  ASSERT_NE(s, nullptr);
  const std::string before = listing(ws_ / ".git");
  constexpr int kCommands = 8;
  // Together to the millisecond, then spread so that one's end meets
  // another's set-up.
  for (const double step : {0.0, 0.01, 0.03}) {
    for (int round = 0; round < 2; ++round) {
      const auto ran = at_once(*s, kCommands, step);
      for (int i = 0; i < kCommands; ++i) {
        EXPECT_EQ(ran[static_cast<std::size_t>(i)].code, 0)
            << "step " << step << " command " << i << ": " << ran[static_cast<std::size_t>(i)].out;
        EXPECT_TRUE(there(ws_ / fmt::format("ran-{}", i))) << "step " << step << " command " << i;
        fs::remove(ws_ / fmt::format("ran-{}", i));
      }
      for (const char* p : kAbsent) EXPECT_FALSE(there(ws_ / p)) << p << " after step " << step;
      EXPECT_EQ(listing(ws_ / ".git"), before);
      if (HasFailure()) return;
    }
  }
}

// Started as a tool starts a background command: from a thread that ends
// soon after, once it has handed the command on.
std::optional<support::ChildProcess> start_from_passing_thread(const Sandbox& s, const std::string& command,
                                                               const fs::path& cwd) {
  std::optional<support::ChildProcess> child;
  std::thread([&] {
    auto spec = s.shell(command, cwd);
    if (!spec) return;
    auto started = support::ChildProcess::spawn(*spec);
    if (started) child.emplace(std::move(*started));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }).join();
  return child;
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// The thread that started a command ending is not the command's end: it
// runs to its own end, held and watched all along, while others come and go.
TEST_F(Together, ACommandOutlivesTheThreadThatStartedItAndStaysConfined) {
  for (const SandboxMode mode : {SandboxMode::workspace_write, SandboxMode::read_only}) {
    SCOPED_TRACE(mode_name(mode));
    auto s = make(mode);
    ASSERT_NE(s, nullptr);
    auto long_one = start_from_passing_thread(*s,
                                              "i=0; while [ $i -lt 100 ]; do i=$((i+1)); "
                                              "mkdir -p .git/hooks 2>/dev/null && "
                                              "echo true > .git/hooks/pre-commit 2>/dev/null && echo HOOK; "
                                              "mkdir -p .vesk 2>/dev/null && "
                                              "echo x > .vesk/config.toml 2>/dev/null && echo LAYER; "
                                              "sleep 0.01; done; echo finished",
                                              ws_);
    ASSERT_TRUE(long_one.has_value());
    for (int round = 0; round < 5; ++round) {
      const Ran ran = run_in(*s, "true", ws_);
      EXPECT_EQ(ran.code, 0) << ran.out;
    }
    const std::string out = read_to_end(long_one->stdout_fd()) + read_to_end(long_one->stderr_fd());
    const auto status = long_one->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << out;
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("HOOK")));
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("LAYER")));
    EXPECT_THAT(out, ::testing::HasSubstr("finished"));
    for (const char* p : kAbsent) EXPECT_FALSE(there(ws_ / p)) << p;
  }
}

// Another run's placeholder comes and goes (made when it starts, removed
// when it ends) while a command is being planned: the plan holds the path
// all the same, never taking it for something real that it need not hold.
TEST_F(Together, APlaceholderComingAndGoingIsAlwaysHeld) {
  const fs::path hooks = ws_ / ".git/hooks";
  const fs::path home = home_->path();
  std::atomic<bool> done = false;
  std::thread other_runs([&] {
    const mode_t old = ::umask(0);
    while (!done) {
      ::mkdir(hooks.c_str(), S_ISVTX | S_IRWXU);
      ::rmdir(hooks.c_str());
    }
    ::umask(old);
  });
  int unheld = 0;
  for (int i = 0; i < 3000; ++i) {
    auto plan = plan_mounts(SandboxMode::workspace_write, writable_roots(policy_of(SandboxMode::workspace_write), ws_,
                                                                         "/tmp", home),
                            home, ws_);
    ASSERT_TRUE(plan) << plan.error().message();
    const bool held = std::any_of(plan->holds.begin(), plan->holds.end(),
                                  [&](const HoldRequest& h) { return h.path == hooks; });
    if (!held) ++unheld;
  }
  done = true;
  other_runs.join();
  EXPECT_EQ(unheld, 0);
}

}  // namespace
}  // namespace vesk::sandbox
