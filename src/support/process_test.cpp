#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/group_reaper.hpp"
#include "tests/support/command_line.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files_test_util.hpp"
#include "tests/support/process_state.hpp"

namespace vesk::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using test_support::process_ended;

ProcessSpec sh(std::string script) {
  return ProcessSpec{.argv = {"/bin/sh", "-c", std::move(script)}};
}

RunLimits within(std::chrono::milliseconds budget) {
  RunLimits limits;
  limits.deadline = steady_clock::now() + budget;
  return limits;
}

bool dies_soon(pid_t pid) {
  const auto until = steady_clock::now() + 2s;
  while (!process_ended(pid)) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Reads a blocking descriptor up to end of file.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string read_line(int fd) {
  std::string out;
  for (char c; ::read(fd, &c, 1) == 1 && c != '\n';) out += c;
  return out;
}

using test::TempDir;

struct ExitCase {
  const char* script;
  std::optional<int> code;
  std::optional<int> signal;
};

TEST(Process, ReportsExitCodesAndSignals) {
  const ExitCase cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    auto out = run(sh(c.script), "", within(5s));
    ASSERT_TRUE(out) << c.script << ": " << out.error().message;
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->status.signal, c.signal) << c.script;
    EXPECT_EQ(out->status.success(), c.code == 0) << c.script;
  }
}

TEST(Process, FeedsStdinWhileReadingOutput) {
  // More than any pipe buffer each way: feeding and reading must interleave.
  std::string input;
  for (int i = 0; input.size() < 1'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  auto limits = within(10s);
  limits.max_output_bytes = 2'000'000;
  auto out = run(ProcessSpec{.argv = {"cat"}}, input, limits);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status.code, 0);
  EXPECT_TRUE(out->out.bytes == input);
  EXPECT_EQ(out->out.dropped, 0u);
}

TEST(Process, CapsEachCapturedStreamAndCountsWhatWasDropped) {
  auto limits = within(5s);
  limits.max_output_bytes = 1000;
  auto out = run(sh("head -c 100000 /dev/zero | tr '\\0' a; echo oops >&2"), "", limits);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->out.bytes, std::string(1000, 'a'));
  EXPECT_EQ(out->out.dropped, 99000u);
  EXPECT_EQ(out->err.bytes, "oops\n");
  EXPECT_EQ(out->err.dropped, 0u);
}

TEST(Process, KeepsTheEndOfAStreamPastItsCap) {
  auto limits = within(5s);
  limits.max_output_bytes = 1000;
  limits.tail_bytes = 6;
  // More than a pipe holds, so the tail is trimmed across reads.
  auto out = run(sh("head -c 100000 /dev/zero | tr '\\0' a >&2; printf 'b%.0s' 1 2 3 4 5 6 7 8 9 >&2; "
                    "echo ok; printf end >&2"),
                 "", limits);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->err.bytes, std::string(1000, 'a'));
  EXPECT_EQ(out->err.dropped, 99000u + 9 + 3);
  EXPECT_EQ(out->err.tail, "bbbend");
  EXPECT_EQ(out->out.bytes, "ok\n");
  EXPECT_EQ(out->out.tail, "");
}

TEST(Process, StreamsCanBeNullOrJoinStderr) {
  auto spec = sh("echo out; echo err >&2");
  spec.stdout_mode = Stdio::to_stderr;
  auto joined = run(spec, "", within(5s));
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(joined->out.bytes, "");
  EXPECT_EQ(joined->err.bytes, "out\nerr\n");

  spec.stdout_mode = Stdio::pipe;
  spec.stderr_mode = Stdio::null;
  auto quiet = run(spec, "", within(5s));
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_EQ(quiet->out.bytes, "out\n");
  EXPECT_EQ(quiet->err.bytes, "");
}

TEST(Process, EnvironmentIsInheritedEditedOrReplaced) {
  ::setenv("VESK_TEST_KEEP", "kept", 1);
  ::setenv("VESK_TEST_DROP", "dropped", 1);
  struct Case {
    bool clear;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> remove;
    std::string expected;
  };
  const Case cases[] = {
      {false, {}, {}, "kept:dropped:-\n"},
      {false,
       {{"VESK_TEST_NEW", "new"}, {"VESK_TEST_KEEP", "replaced"}},
       {"VESK_TEST_DROP"},
       "replaced:-:new\n"},
      {true, {{"VESK_TEST_NEW", "only"}}, {}, "-:-:only\n"},
  };
  for (const auto& c : cases) {
    auto spec = sh("echo \"${VESK_TEST_KEEP--}:${VESK_TEST_DROP--}:${VESK_TEST_NEW--}\"");
    spec.clear_env = c.clear;
    spec.env_set = c.set;
    spec.env_remove = c.remove;
    auto out = run(spec, "", within(5s));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->out.bytes, c.expected);
  }
  // A replaced environment is all the child sees (`env` is found in our PATH).
  auto env =
      run(ProcessSpec{.argv = {"env"}, .clear_env = true, .env_set = {{"A", "1"}}}, "", within(5s));
  ASSERT_TRUE(env) << env.error().message;
  EXPECT_EQ(env->out.bytes, "A=1\n");
  ::unsetenv("VESK_TEST_KEEP");
  ::unsetenv("VESK_TEST_DROP");
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  auto spec = ProcessSpec{.argv = {"pwd", "-P"}, .cwd = dir.path()};
  auto out = run(spec, "", within(5s));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->out.bytes, fs::canonical(dir.path()).string() + "\n");
}

TEST(Process, StartFailuresAreErrorValues) {
  TempDir dir;
  const auto not_executable = dir.path() / "script";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    ProcessSpec spec;
    ProcessError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {{.argv = {"vesk-no-such-program"}},
       ProcessError::Kind::not_found,
       "could not start `vesk-no-such-program`: no such file or directory"},
      {{.argv = {"/nonexistent/prog"}},
       ProcessError::Kind::not_found,
       "could not start `/nonexistent/prog`: no such file or directory"},
      {{.argv = {not_executable.string()}},
       ProcessError::Kind::permission_denied,
       "could not start `" + not_executable.string() + "`: permission denied"},
      {{.argv = {"sh"}, .cwd = "/nonexistent"},
       ProcessError::Kind::not_found,
       "could not start `sh`: working directory `/nonexistent`: no such file or directory"},
      {{.argv = {}},
       ProcessError::Kind::spawn_failed,
       "could not start a process: no program given"},
      {{.argv = {"sh"}, .pass_fds = {std::make_shared<const UniqueFd>()}},
       ProcessError::Kind::spawn_failed,
       "could not start `sh`: no descriptor to pass"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(c.spec);
    ASSERT_FALSE(child) << c.message;
    EXPECT_EQ(child.error().kind, c.kind) << c.message;
    EXPECT_EQ(child.error().message, c.message);
  }
}

// A descriptor the child could not be given must fail the start: started
// without it, the program would read or write whatever comes to sit there.
TEST(Process, ADescriptorThatCannotBeHandedOnFailsTheStart) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_cur, 200u);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  auto high = std::make_shared<const UniqueFd>(::fcntl(null, F_DUPFD_CLOEXEC, 150));
  ::close(null);
  ASSERT_TRUE(*high);
  ProcessSpec spec = sh("exit 0");
  spec.pass_fds.push_back(high);
  // Below the descriptor's number: the spawn's file actions refuse it.
  rlimit lowered = saved;
  lowered.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto child = ChildProcess::spawn(spec);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind, ProcessError::Kind::spawn_failed);
  EXPECT_EQ(child.error().message, "could not start `/bin/sh`: passing a descriptor: bad file descriptor");
}

TEST(Process, ChildSeesOnlyTheStandardDescriptors) {
  // Opened without O_CLOEXEC, as careless library code might.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  // `ls` lists the shell's descriptors from outside; `; true` keeps the shell from exec'ing it.
  auto out = run(sh("ls /proc/$$/fd; true"), "in", within(5s));
  ::close(stray);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->out.bytes, "0\n1\n2\n");
}

TEST(Process, PassedDescriptorsReachTheirChildOnly) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "passed", 6), 6);
  ::close(fds[1]);
  ProcessSpec spec = sh("ls /proc/$$/fd; cat <&3; true");
  spec.pass_fds.push_back(std::make_shared<const UniqueFd>(fds[0]));
  auto out = run(std::move(spec), "", within(5s));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->out.bytes, "0\n1\n2\n3\npassed");
}

// The command records its own pid and two background grandchildren, then waits.
constexpr const char* kFamily =
    "echo $$ >> \"$PIDS\"; sleep 100 & echo $! >> \"$PIDS\"; "
    "sh -c 'sleep 100' & echo $! >> \"$PIDS\"; wait";

void expect_family_dead(const fs::path& pids_file) {
  const auto pids = read_pids(pids_file);
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t pid : pids) EXPECT_TRUE(dies_soon(pid)) << "pid " << pid << " survived";
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  auto spec = sh(kFamily);
  spec.env_set = {{"PIDS", (dir.path() / "pids").string()}};
  const auto start = steady_clock::now();
  auto out = run(spec, "", within(300ms));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ProcessError::Kind::timed_out);
  EXPECT_EQ(out.error().message, "`/bin/sh` timed out");
  EXPECT_LT(steady_clock::now() - start, 2s);
  expect_family_dead(dir.path() / "pids");
}

TEST(Process, CancelKillsTheWholeGroupPromptly) {
  TempDir dir;
  auto spec = sh(kFamily);
  spec.env_set = {{"PIDS", (dir.path() / "pids").string()}};
  CancelSource source;
  RunLimits limits;
  limits.cancel = source.token();
  limits.kill_grace = 100ms;  // SIGTERM first; the family does not resist it
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    source.cancel();
  });
  const auto start = steady_clock::now();
  auto out = run(spec, "", limits);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ProcessError::Kind::cancelled);
  EXPECT_LT(steady_clock::now() - start, 2s);
  expect_family_dead(dir.path() / "pids");
}

TEST(Process, BackgroundChildHoldingThePipesDoesNotHoldUpRun) {
  TempDir dir;
  auto spec = sh("sleep 5 & echo $! > \"$PIDS\"; echo done");
  spec.env_set = {{"PIDS", (dir.path() / "pids").string()}};
  auto limits = within(5s);
  limits.drain_grace = 100ms;
  const auto start = steady_clock::now();
  auto out = run(spec, "", limits);
  const auto took = steady_clock::now() - start;
  for (pid_t pid : read_pids(dir.path() / "pids")) ::kill(pid, SIGKILL);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->out.bytes, "done\n");
  EXPECT_EQ(out->status.code, 0);
  EXPECT_LT(took, 1s);
}

TEST(Process, DroppedHandleLeavesNoZombie) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn(sh("sleep 100"));
    ASSERT_TRUE(child) << child.error().message;
    pid = child->pid();
    EXPECT_EQ(::getpgid(pid), pid);  // leads its own group
    EXPECT_EQ(::getsid(pid), pid);   // and session
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

// The group is signalled by the leader's id; a leader reaped while its group
// lives could give that id to a stranger. Held as our zombie, it cannot.
TEST(Process, AnEndedLeaderIsHeldUntilTheHandleIsDropped) {
  pid_t pid = -1;
  pid_t left = -1;
  {
    auto child = ChildProcess::spawn(sh("sleep 300 & echo $!"));
    ASSERT_TRUE(child) << child.error().message;
    pid = child->pid();
    left = std::stoi(read_line(child->stdout_fd()));
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->code, 0);
    const auto is_our_zombie = [&] {
      const auto stat = test_support::process_stat(pid);
      return stat && stat->state == 'Z' && stat->parent == ::getpid();
    };
    EXPECT_TRUE(is_our_zombie());
    auto killed = child->kill_group(2s);
    ASSERT_TRUE(killed) << killed.error().message;
    EXPECT_EQ(killed->code, 0);
    EXPECT_TRUE(dies_soon(left));
    EXPECT_TRUE(is_our_zombie());
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WaitEndsAtDeadlineOrCancelAndLeavesTheChildRunning) {
  auto child = ChildProcess::spawn(sh("sleep 100"));
  ASSERT_TRUE(child) << child.error().message;
  auto waited = child->wait(steady_clock::now() + 50ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ProcessError::Kind::timed_out);

  CancelSource source;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);
    source.cancel();
  });
  waited = child->wait(steady_clock::time_point::max(), source.token());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, ProcessError::Kind::cancelled);
  EXPECT_FALSE(process_ended(child->pid()));

  auto killed = child->kill_group(0ms);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_EQ(child->exit_status()->signal, SIGKILL);
}

TEST(Process, KillGroupEndsEarlyOnTermAndForcesAfterTheGrace) {
  // Cooperative: ends on SIGTERM, well before the grace is over.
  auto polite = ChildProcess::spawn(sh("sleep 100"));
  ASSERT_TRUE(polite) << polite.error().message;
  auto start = steady_clock::now();
  auto status = polite->kill_group(5s);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_LT(steady_clock::now() - start, 2s);

  // Stubborn: the shell and its child ignore SIGTERM, so SIGKILL follows the grace.
  auto stubborn = ChildProcess::spawn(sh("trap '' TERM; echo ready; sleep 100"));
  ASSERT_TRUE(stubborn) << stubborn.error().message;
  ASSERT_EQ(read_line(stubborn->stdout_fd()), "ready");
  start = steady_clock::now();
  status = stubborn->kill_group(200ms);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_GE(steady_clock::now() - start, 200ms);
}

TEST(Process, WritesStdinAndReportsAClosedOneWithoutSigpipe) {
  auto cat = ChildProcess::spawn(ProcessSpec{.argv = {"cat"}, .stdin_mode = Stdio::pipe});
  ASSERT_TRUE(cat) << cat.error().message;
  ASSERT_TRUE(cat->write_stdin("hello"));
  cat->close_stdin();
  EXPECT_EQ(read_all(cat->stdout_fd()), "hello");
  auto status = cat->wait(steady_clock::now() + 5s);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->code, 0);

  // SIGPIPE keeps its default action in this test program: a stray one would end it.
  auto deaf = ChildProcess::spawn(ProcessSpec{
      .argv = {"/bin/sh", "-c", "exec 0<&-; echo closed; sleep 100"}, .stdin_mode = Stdio::pipe});
  ASSERT_TRUE(deaf) << deaf.error().message;
  ASSERT_EQ(read_line(deaf->stdout_fd()), "closed");
  auto wrote = deaf->write_stdin("nobody listens");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().kind, ProcessError::Kind::io);
  EXPECT_EQ(wrote.error().message, "could not write to `/bin/sh`: broken pipe");
}

TEST(Process, IgnoredSigpipeIsNotPassedToChildren) {
  struct sigaction old {};
  ::sigaction(SIGPIPE, nullptr, &old);
  ignore_sigpipe();
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  auto out = run(sh("kill -PIPE $$"), "", within(5s));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status.signal, SIGPIPE);
}

// A child that must end with us first waits in a shell until the group
// reaper watches it; the program it then becomes sees what it would have
// seen started directly.
TEST(Process, AChildThatMustEndWithUsRunsAsIfStartedDirectly) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "passed", 6), 6);
  ::close(fds[1]);
  ProcessSpec spec{.argv = {"sh", "-c", "echo $0; ls /proc/$$/fd; cat <&3; exit 3"}};
  spec.pass_fds.push_back(std::make_shared<const UniqueFd>(fds[0]));
  spec.end_with_parent = true;
  auto out = run(std::move(spec), "", within(5s));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->out.bytes, "sh\n0\n1\n2\n3\npassed");
  EXPECT_EQ(out->status.code, 3);

  ProcessSpec crowded = sh("exit 0");
  crowded.end_with_parent = true;
  for (int i = 0; i < 7; ++i)
    crowded.pass_fds.push_back(std::make_shared<const UniqueFd>(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  auto refused = ChildProcess::spawn(crowded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "could not start `/bin/sh`: too many descriptors to pass to a child that ends with us");
}

// Set in the process the next test starts: the argument of the child it starts.
constexpr const char* kSpawnerMarker = "VESK_TEST_SPAWNER_MARKER";

std::string command_line(pid_t pid) {
  std::string line = test_support::command_line_of("/proc/" + std::to_string(pid));
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

// Killed after a child's start and before the group reaper learns of it, we
// must still not leave the child running: it has not run its program yet.
TEST(Process, AChildThatMustEndWithUsRunsNothingUntilItIsWatched) {
  if (const char* marker = std::getenv(kSpawnerMarker)) {
    ProcessSpec spec{.argv = {"sleep", marker}, .stdout_mode = Stdio::null, .stderr_mode = Stdio::null};
    spec.end_with_parent = true;
    auto child = ChildProcess::spawn(spec);
    std::this_thread::sleep_for(10min);  // until killed
    return;
  }
  const std::string self = std::to_string(::getpid());
  if (!fs::exists("/proc/self/task/" + self + "/children")) GTEST_SKIP() << "this kernel lists no children";
  const std::string marker = "97." + self;  // a sleep no other process has
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ProcessSpec spawner_spec{
      .argv = {"/proc/self/exe", std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
      .env_set = {{kSpawnerMarker, marker}},
      .stdout_mode = Stdio::null,
      .stderr_mode = Stdio::null};
  auto spawner = ChildProcess::spawn(spawner_spec);
  ASSERT_TRUE(spawner) << spawner.error().message;
  // Its first child is the group reaper, its second the one it starts. It is
  // stopped the moment that one is there: still inside the start, which
  // returns only once the child has become a program of its own.
  const std::string pid = std::to_string(spawner->pid());
  pid_t started = -1;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const auto children = read_pids("/proc/" + pid + "/task/" + pid + "/children");
        if (children.size() >= 2) started = children[1];
        return started > 0;
      },
      60s, 0ms));
  ::kill(spawner->pid(), SIGSTOP);
  EXPECT_TRUE(test_support::eventually([&] { return command_line(started).find(marker) != std::string::npos; }, 30s))
      << "the child never started";
  // Only a child still at its gate proves the gate: one stopped later became
  // its program once the reaper watched it, and the reaper ends it anyway.
  const bool at_gate = command_line(started).starts_with("/bin/sh ");
  ::kill(spawner->pid(), SIGKILL);
  (void)spawner->wait();
  EXPECT_TRUE(test_support::eventually([&] { return process_ended(started); }, 10s))
      << "the child outlived its spawner";
  if (command_line(started).find(marker) != std::string::npos) ::kill(started, SIGKILL);
  if (!at_gate) GTEST_SKIP() << "stopped only after the child had left its gate";
}

// Our children that are group reapers, known by their script.
int group_reapers() {
  int count = 0;
  for (const pid_t pid : test_support::process_ids()) {
    const auto stat = test_support::process_stat(pid);
    if (stat && stat->parent == ::getpid() && command_line(pid).find("while read -r word") != std::string::npos)
      ++count;
  }
  return count;
}

// A session that will run children that end with us starts the reaper
// ahead of them; the first such child is then watched by that one.
TEST(Process, AReaperStartedAheadWatchesTheNextChild) {
  group_reaper::start_ahead();
  ASSERT_TRUE(test_support::eventually([] { return group_reapers() == 1; }, 30s));
  ProcessSpec spec = sh("exit 4");
  spec.end_with_parent = true;
  auto out = run(std::move(spec), "", within(5s));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status.code, 4);
  EXPECT_EQ(group_reapers(), 1);
}

// Whether a process other than a zombie has `marker` on its command line.
bool runs_with(const std::string& marker) {
  for (const pid_t pid : test_support::process_ids()) {
    if (command_line(pid).find(marker) != std::string::npos && !process_ended(pid)) return true;
  }
  return false;
}

// A held child waits while its hold runs: already started when it has a
// gate, not yet otherwise. Its program runs only once the hold gives true;
// false ends it unrun and leaves nothing behind.
TEST(Process, AHeldProgramRunsOnlyOnceItsHoldGivesTrue) {
  TempDir dir;
  for (const bool gated : {true, false}) {
    for (const bool release : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "gated " << gated << ", released " << release);
      const fs::path ran = dir.path() / ("ran-" + std::to_string(gated) + std::to_string(release));
      ProcessSpec spec = sh("echo > '" + ran.string() + "'");
      spec.end_with_parent = gated;
      int holds = 0;
      bool started_while_held = false;
      bool ran_while_held = false;
      spec.hold_until = [&] {
        ++holds;
        std::this_thread::sleep_for(50ms);
        started_while_held = runs_with(ran.string());
        ran_while_held = fs::exists(ran);
        return release;
      };
      auto out = run(std::move(spec), "", within(5s));
      EXPECT_EQ(holds, 1);
      EXPECT_EQ(started_while_held, gated);
      EXPECT_FALSE(ran_while_held);
      if (release) {
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->status.code, 0);
        EXPECT_TRUE(fs::exists(ran));
      } else {
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind, ProcessError::Kind::cancelled);
        EXPECT_FALSE(fs::exists(ran));
        EXPECT_FALSE(runs_with(ran.string()));
      }
    }
  }
}

// A time limit is the program's own: a hold that outlasts it (a slow
// snapshot) takes none of it, and the program is still stopped at it.
TEST(Process, ATimeLimitCountsFromTheProgramsStart) {
  struct Case {
    bool gated;
    std::string script;
    std::optional<ProcessError::Kind> error;
  };
  const std::vector<Case> cases = {
      {true, "exit 0", std::nullopt},
      {false, "exit 0", std::nullopt},
      {true, "sleep 30", ProcessError::Kind::timed_out},
      {false, "sleep 30", ProcessError::Kind::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "gated " << c.gated << ": " << c.script);
    ProcessSpec spec = sh(c.script);
    spec.end_with_parent = c.gated;
    // Held for longer than the limit: what a staging of many files takes.
    spec.hold_until = [] {
      std::this_thread::sleep_for(600ms);
      return true;
    };
    RunLimits limits;
    limits.time_limit = 300ms;
    const auto start = steady_clock::now();
    auto out = run(std::move(spec), "", limits);
    if (!c.error) {
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_EQ(out->status.code, 0);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, *c.error);
      EXPECT_LT(steady_clock::now() - start, 20s);
    }
  }
}

}  // namespace
}  // namespace vesk::support
