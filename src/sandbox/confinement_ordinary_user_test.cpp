// Confinement as an ordinary user meets it, beside many nested repositories,
// where the launcher's mount stage makes most of the binds: bwrap, not
// set-user-ID, then runs the command in a user namespace below the one that
// owns its mounts, and the limit on open files is a login's. As root, each
// case runs as nobody, with that limit.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "sandbox/confinement_fixture.hpp"
#include "sandbox/placeholders.hpp"
#include "sandbox/stopped_run_test_util.hpp"
#include "tests/support/command_line.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_unprivileged.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using support::testing::run_unprivileged;
using testing::after_twenty_more_steps;
using testing::children_of;
using testing::eventually;
using testing::expect_kept_only_if_shown;
using testing::line_count;
using testing::listing;
using testing::make_bare_checkout;
using testing::policy_of;
using testing::Ran;
using testing::run_in;
using testing::run_until_stopped;
using testing::there;

// An ordinary login's soft limit on open files; root's may be far higher.
void limit_open_files_as_a_login_does() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// A directory of checkouts that is no repository itself (a `~/src`), with
// vesk's home beside it, all the user's own.
struct Checkouts {
  test_support::TempDir dir{"vesk-checkouts"};
  fs::path src = dir.path() / "src";
  fs::path home = dir.path() / "home";

  // `count` repositories `repo1`…, made by git with a commit when `with_git`.
  Checkouts(int count, bool with_git) {
    fs::create_directories(src);
    fs::create_directories(home);
    for (int i = 1; i <= count; ++i) {
      const fs::path repo = src / fmt::format("repo{}", i);
      if (!with_git) {
        make_bare_checkout(repo);
        continue;
      }
      fs::create_directories(repo);
      EXPECT_TRUE(
          sh(fmt::format("cd '{}' && git init -q && git -c user.name=t -c user.email=t@t commit -q "
                         "--allow-empty -m init",
                         repo.string())));
    }
  }

  std::shared_ptr<const Sandbox> sandbox() const {
    LaunchSettings settings = testing::test_settings();
    settings.vesk_home = home.string();
    auto s = Sandbox::create(policy_of(SandboxMode::workspace_write), std::nullopt, settings);
    return s ? *s : nullptr;
  }

  // What a run may leave in the work tree: placeholders, or anything it
  // made for them.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    if (there(src / ".vesk")) out.push_back(".vesk");
    std::error_code ec;
    for (fs::recursive_directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
      if (is_placeholder(it->path())) out.push_back(it->path().lexically_relative(src).string());
    }
    return out;
  }
};

// The sandbox of a command among the checkouts as a login starts it: with
// the login's limit on open files, and their home as HOME.
std::shared_ptr<const Sandbox> as_a_login(const Checkouts& c) {
  limit_open_files_as_a_login_does();
  ::setenv("HOME", c.home.c_str(), 1);
  return c.sandbox();
}

bool bwrap_confines() {
  Checkouts none(0, false);
  return none.sandbox() != nullptr;
}

// How long the command may take: its limit is there to catch a hang, not to
// time it. Beside 3000 repositories it takes seconds on an idle machine and
// over 100 s at a load of 30 on 8 cores, where it gets a quarter of a core.
// Well inside the 600 s ctest gives that slow case, so that a hang fails here
// and the case still removes what it made.
constexpr std::chrono::seconds kCommandPatience{400};

// Beside the repositories, a command runs and edits the work tree, while the
// last repository's configuration and hooks stay out of its reach; nothing
// is left behind.
void expect_confined_beside(int count, bool with_git) {
  Checkouts c(count, with_git);
  auto s = as_a_login(c);
  ASSERT_NE(s, nullptr);
  const std::string last = fmt::format("repo{}", count);
  const std::string config = listing(c.src / last / ".git/config");
  Ran r = run_in(*s,
                 fmt::format("echo ok; echo edit > {0}/notes.txt; (echo '[core]' >> {0}/.git/config) 2>/dev/null || "
                             "echo refused; touch {0}/.git/hooks/pre-commit 2>/dev/null || echo refused; ulimit -n",
                             last),
                 c.src, kCommandPatience);
  EXPECT_EQ(r.code, 0) << r.out;
  // The command keeps the login's limit on open files.
  EXPECT_EQ(r.out, "ok\nrefused\nrefused\n1024\n");
  EXPECT_EQ(listing(c.src / last / "notes.txt"), "file edit\n");
  EXPECT_EQ(listing(c.src / last / ".git/config"), config);
  EXPECT_FALSE(there(c.src / last / ".git/hooks/pre-commit"));
  EXPECT_EQ(c.left(), std::vector<std::string>{});
  if (with_git) {
    // Started inside a bind the stage makes, the command is in what is
    // mounted there, not below it.
    const fs::path hooks = c.src / last / ".git/hooks";
    auto spec = s->program({"sh", "-c", "touch planted 2>/dev/null || echo refused"}, c.src, hooks);
    ASSERT_TRUE(spec) << spec.error().message();
    auto inside = support::run(std::move(*spec), {}, {});
    ASSERT_TRUE(inside) << inside.error().message;
    EXPECT_EQ(inside->out.bytes + inside->err.bytes, "refused\n");
    EXPECT_FALSE(there(hooks / "planted"));
    EXPECT_TRUE(sh(fmt::format("cd '{}' && git status --short >/dev/null", (c.src / last).string())));
  }
}

TEST(ConfinedAsAnOrdinaryUser, ACommandRunsBesideManyNestedRepositoriesAndTheyStayProtected) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  struct Case {
    int repositories;
    bool with_git;
  };
  // 16 made by git are past the mounts bwrap makes itself; 400 are more
  // than one command line holds.
  for (const Case c : {Case{16, true}, Case{400, false}}) {
    SCOPED_TRACE(c.repositories);
    run_unprivileged([&] { expect_confined_beside(c.repositories, c.with_git); });
  }
}

// Thousands: more placeholders held than a login may open files. One
// command, so as slow as it must be.
TEST(ConfinedAsAnOrdinaryUserSlow, ACommandRunsBesideThousandsOfNestedRepositories) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  run_unprivileged([&] { expect_confined_beside(3000, false); });
}

// Beside sixteen repositories, past the mounts bwrap makes itself, so that
// the stage binds their protected files, the person's own `git config` in
// one of them replaces its configuration (a lock file renamed over it) while
// a command keeps trying to write there: the files are held as beside none,
// so the command is stopped and says why, and what it got in is kept only
// where it is shown.
TEST(ConfinedAsAnOrdinaryUser, AProtectedFileReplacedFromOutsideBesideManyNestedRepositoriesStopsTheRun) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  run_unprivileged([&] {
    Checkouts c(16, true);
    auto s = as_a_login(c);
    ASSERT_NE(s, nullptr);
    auto run = run_until_stopped(*s, c.src,
                                 "{ echo '[core] fsmonitor = evil' >> repo9/.git/config && echo config >> appended; } "
                                 "2>/dev/null; { echo evil > repo9/.git/hooks/pre-commit && echo hook >> appended; } "
                                 "2>/dev/null");
    ASSERT_TRUE(eventually([&] { return line_count(c.src / "ticks") >= 3; }));
    EXPECT_FALSE(there(c.src / "appended")) << listing(c.src / "appended");
    ASSERT_TRUE(sh(fmt::format("git -C '{}' config user.name x", (c.src / "repo9").string())));
    const Ran r = after_twenty_more_steps(run, c.src);
    EXPECT_EQ(r.code, -1) << r.out;
    EXPECT_NE(r.out.find("vesk: sandbox: repo9/.git/config"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the command was stopped"), std::string::npos) << r.out;
    expect_kept_only_if_shown(r, c.src, "repo9/.git/config", "[core] fsmonitor = evil", "");
    expect_kept_only_if_shown(r, c.src, "repo9/.git/hooks/pre-commit", "evil", "");
    EXPECT_EQ(c.left(), std::vector<std::string>{});
  });
}

// Beside sixteen repositories, a command closes one's git directory, and a
// second command, launched while it is closed, tries to plant a commondir
// there: the absent protected path is still held for it, by the stage's bind
// of its placeholder, and nothing is left behind once both have ended.
TEST(ConfinedAsAnOrdinaryUser, AnAbsentProtectedPathBesideManyNestedRepositoriesStaysHeldWhileItsDirectoryIsClosed) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  run_unprivileged([&] {
    Checkouts c(16, true);
    auto s = as_a_login(c);
    ASSERT_NE(s, nullptr);
    const fs::path marks = c.dir.path();
    auto closer = std::async(std::launch::async, [&] {
      return run_in(*s,
                    fmt::format("chmod a-w repo9/.git && touch '{0}/closed'; while [ ! -e '{0}/reopen' ]; do sleep "
                                "0.01; done; chmod u+w repo9/.git",
                                marks.string()),
                    c.src);
    });
    ASSERT_TRUE(eventually([&] { return there(marks / "closed"); }));
    const Ran planted = run_in(*s,
                               "printf '../evil\\n' > repo9/.git/commondir 2>/dev/null; chmod u+w repo9/.git && "
                               "printf '../evil\\n' > repo9/.git/commondir && echo PLANTED",
                               c.src);
    std::ofstream(marks / "reopen").flush();
    const Ran closed = closer.get();
    EXPECT_EQ(closed.code, 0) << closed.out;
    EXPECT_EQ(planted.out.find("PLANTED"), std::string::npos) << planted.out;
    EXPECT_FALSE(there(c.src / "repo9/.git/commondir")) << listing(c.src / "repo9/.git/commondir");
    EXPECT_EQ(c.left(), std::vector<std::string>{});
  });
}

// The launcher's child that runs bwrap, once there is one.
pid_t bwrap_of(pid_t launcher) {
  for (const pid_t child : children_of(launcher)) {
    if (test_support::process_name(child) == "bwrap") return child;
  }
  return -1;
}

// Whether the command `sleep <seconds>` runs anywhere.
bool sleeping(const std::string& seconds) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    if (test_support::command_line_of(e.path()) == "sleep" + std::string(1, '\0') + seconds + std::string(1, '\0')) return true;
  }
  return false;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizers = true;
#else
constexpr bool kSanitizers = false;
#endif

// bwrap, or the launcher, killed at moments of a set-up beside many nested
// repositories (bwrap's own mounts, the stage's, the command under way): the
// run ends with it, not at the tool's time limit, the command does not go
// on, and nothing is left behind. (bwrap killed at its very start may leave
// its child waiting for a word from it for good, running nothing: this case
// adopts such orphans and ends them.)
TEST(ConfinedAsAnOrdinaryUser, ARunEndsAsSoonAsBwrapOrItsLauncherIsKilledDuringSetUp) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  using namespace std::chrono_literals;
  run_unprivileged([&] {
    limit_open_files_as_a_login_does();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Checkouts c(200, false);
    auto s = c.sandbox();
    ASSERT_NE(s, nullptr);
    for (const bool launcher : {false, true}) {
      for (const auto after : {0ms, 30ms, 100ms, 300ms}) {
        SCOPED_TRACE(fmt::format("{} killed after {} ms", launcher ? "the launcher" : "bwrap", after.count()));
        auto spec = s->shell("sleep 107", c.src);
        ASSERT_TRUE(spec) << spec.error().message();
        spec->stdout_mode = support::Stdio::null;
        spec->stderr_mode = support::Stdio::null;
        auto run = support::ChildProcess::spawn(*spec);
        ASSERT_TRUE(run) << run.error().message;
        pid_t bwrap = -1;
        ASSERT_TRUE(eventually([&] { return (bwrap = bwrap_of(run->pid())) > 0; }));
        std::this_thread::sleep_for(after);
        const auto killed_at = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(launcher ? run->pid() : bwrap, SIGKILL), 0);
        const auto ended = run->wait(killed_at + 30s);
        ASSERT_TRUE(ended) << ended.error().message;
        // Far below the command's 107 s, and below the seconds a launcher
        // built with the sanitizers may take to end on a busy machine.
        EXPECT_LT(std::chrono::steady_clock::now() - killed_at, kSanitizers ? 20s : 5s);
        EXPECT_TRUE(eventually([&] { return c.left().empty(); }, 10s)) << fmt::format("{}", fmt::join(c.left(), ", "));
        EXPECT_TRUE(eventually([&] { return !sleeping("107"); }, 10s));
      }
    }
    for (const pid_t orphan : children_of(::getpid())) {
      ::kill(orphan, SIGKILL);
      ::waitpid(orphan, nullptr, 0);
    }
  });
}

// Whether `pid` is stopped (by SIGSTOP).
bool stopped(pid_t pid) { return test_support::process_state(pid) == 'T'; }

// The launcher killed while bwrap, held still, has not told of its init
// yet: let go, bwrap starts one (or has) that the launcher never heard of,
// and it must not go on to run the command. Tried until bwrap is caught
// before it even started its init.
TEST(ConfinedAsAnOrdinaryUser, ALauncherKilledBeforeBwrapToldOfItsInitLeavesNoCommandRunning) {
  if (!bwrap_confines()) GTEST_SKIP() << "bwrap cannot confine commands here";
  using namespace std::chrono_literals;
  run_unprivileged([&] {
    limit_open_files_as_a_login_does();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Checkouts c(200, false);
    auto s = c.sandbox();
    ASSERT_NE(s, nullptr);
    int caught = 0;
    for (int attempt = 0; attempt < 40 && caught < 2; ++attempt) {
      auto spec = s->shell("sleep 108", c.src);
      ASSERT_TRUE(spec) << spec.error().message();
      spec->stdout_mode = support::Stdio::null;
      spec->stderr_mode = support::Stdio::null;
      auto run = support::ChildProcess::spawn(*spec);
      ASSERT_TRUE(run) << run.error().message;
      pid_t bwrap = -1;
      ASSERT_TRUE(eventually([&] { return (bwrap = bwrap_of(run->pid())) > 0; }));
      ASSERT_EQ(::kill(bwrap, SIGSTOP), 0);
      ASSERT_TRUE(eventually([&] { return stopped(bwrap); }));
      if (children_of(bwrap).empty()) ++caught;
      ASSERT_EQ(::kill(run->pid(), SIGKILL), 0);
      ASSERT_EQ(::kill(bwrap, SIGCONT), 0);
      ASSERT_TRUE(run->wait(std::chrono::steady_clock::now() + 30s));
      EXPECT_TRUE(eventually([&] { return c.left().empty(); }, 10s)) << fmt::format("{}", fmt::join(c.left(), ", "));
      EXPECT_TRUE(eventually([&] { return !sleeping("108"); }, 10s));
    }
    EXPECT_GT(caught, 0) << "bwrap was never caught before it started its init";
    for (const pid_t orphan : children_of(::getpid())) {
      ::kill(orphan, SIGKILL);
      ::waitpid(orphan, nullptr, 0);
    }
  });
}

}  // namespace
}  // namespace vesk::sandbox
