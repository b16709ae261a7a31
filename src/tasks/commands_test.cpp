/*
 * Exercises BackgroundTasks end to end with real shell commands under a full-access sandbox
 * switch. Each test starts commands, polls with eventually until the snapshot stops running, and
 * then checks output, exit states, the running limit, group kills, id numbering and subscriptions.
 * It also checks that finished or destroyed registries leave no process, descriptor or thread
 * stack behind, judged from /proc and the test_support helpers.
 */
#include "tasks/commands.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/process_state.hpp"

namespace vesk::tasks {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::shared_ptr<sandbox::SandboxSwitch> open_switch() {
  sandbox::SandboxPolicy policy;
  policy.mode = sandbox::SandboxMode::danger_full_access;
  return *sandbox::SandboxSwitch::create(policy, std::nullopt);
}

// The limits are passed in the order maximum running commands, output byte cap, then kill grace in
// milliseconds.
std::shared_ptr<BackgroundTasks> registry(std::uint64_t output_bytes = 262144, std::uint8_t max = 8,
                                          std::uint64_t grace = 2000) {
  return std::make_shared<BackgroundTasks>(config_types::BackgroundLimits{max, output_bytes, grace}, open_switch());
}

using test_support::eventually;

// Generous: CI machines are slow and loaded.
constexpr milliseconds kPatience{30000};

// Commands run in the temporary directory. A refused start records a failure and yields an empty
// id.
std::string start(BackgroundTasks& tasks, const std::string& command) {
  auto id = tasks.spawn(command, std::filesystem::temp_directory_path());
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().error);
  return id.value_or("");
}

TaskState ended(BackgroundTasks& tasks, const std::string& id) {
  EXPECT_TRUE(eventually([&] { return !tasks.snapshot(id)->state.is_running(); }, kPatience)) << id;
  return tasks.snapshot(id)->state;
}

// The shell's pid (its group's id), printed as its first line.
pid_t first_line_pid(BackgroundTasks& tasks, const std::string& id) {
  // take_output drains the queue, so pieces are accumulated until a whole first line has arrived.
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    seen += tasks.take_output(id)->text;
    return seen.find('\n') != std::string::npos;
  }, kPatience));
  return static_cast<pid_t>(std::stol(seen.substr(0, seen.find('\n'))));
}

// A KILL is delivered asynchronously, and members that are not our children
// cannot be waited for: give the kernel a moment to end them.
bool group_gone(pid_t group) {
  // Ten seconds of polling, shorter than kPatience, since the group was already sent KILL.
  return eventually([&] { return !test_support::group_has_live_member(group); }, milliseconds(10000));
}

TEST(BackgroundCommands, OutputStatesAndLines) {
  struct Case {
    std::string command;
    std::string output;
    TaskState state;
  };
  // These cover several cases: two lines; a carriage return before a line feed, which is removed;
  // a last line without a line feed, which gains one; stderr merged into the same output; a
  // non-zero exit code; and no output at all.
  const Case cases[] = {
      {"echo a; echo b", "a\nb\n", TaskState::exited(0)},
      {"printf 'one\\r\\ntwo'", "one\ntwo\n", TaskState::exited(0)},
      {"echo out; echo err >&2; exit 3", "out\nerr\n", TaskState::exited(3)},
      // A line that is not UTF-8 is kept, and so is everything after it.
      {"printf 'a\\377b\\n'; sleep 0.1; echo after", "a\xEF\xBF\xBD" "b\nafter\n", TaskState::exited(0)},
      {"true", "", TaskState::exited(0)},
  };
  auto tasks = registry();
  for (const auto& c : cases) {
    const std::string id = start(*tasks, c.command);
    EXPECT_EQ(ended(*tasks, id), c.state) << c.command;
    EXPECT_EQ(tasks->take_output(id), (TakenOutput{c.output, 0})) << c.command;
    // The second take finds nothing, while preview still shows everything, because tail is a
    // separate queue that taking does not drain.
    EXPECT_EQ(tasks->take_output(id), (TakenOutput{"", 0})) << c.command;
    EXPECT_EQ(tasks->preview(id)->tail, c.output) << c.command;
  }
  EXPECT_EQ(tasks->snapshots().size(), std::size(cases));
  // Five starts give ids command_1 through command_5 in start order.
  EXPECT_EQ(tasks->snapshots().back().id, "command_5");
  EXPECT_EQ(tasks->snapshots().front().description, "echo a; echo b");
}

TEST(BackgroundCommands, QueuesKeepTheNewestBytesAndCountTheRest) {
  auto tasks = registry(4096);
  // 101 lines of 99 bytes and a line feed: 10100 bytes.
  const std::string id = start(*tasks, "for i in $(seq 1 101); do printf '%099d\\n' $i; done");
  ASSERT_EQ(ended(*tasks, id), TaskState::exited(0));
  auto taken = tasks->take_output(id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text.size(), 4096u);
  EXPECT_EQ(taken->dropped, 10100u - 4096u);
  EXPECT_TRUE(taken->text.ends_with(std::string(96, '0') + "101\n"));
  EXPECT_EQ(tasks->take_output(id), (TakenOutput{"", 0}));
  EXPECT_EQ(tasks->preview(id)->dropped, 10100u - 4096u);
}

std::uint64_t peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

TEST(BackgroundCommands, ALineInProgressIsCappedAtTheLimit) {
  auto tasks = registry(4096);
  const std::uint64_t peak_before = peak_kib();
  // One line of 64 MB, then a short one: only the line's end is ever held.
  const std::string id = start(*tasks, "head -c 64000000 /dev/zero | tr '\\0' x; echo; echo end");
  ASSERT_EQ(ended(*tasks, id), TaskState::exited(0));
  auto taken = tasks->take_output(id);
  EXPECT_EQ(taken->text.size(), 4096u);
  // The kept bytes are 4091 x's, the line feed and "end\n", that is 4091 + 1 + 4 = 4096. All other
  // bytes of the 64000005 written count as dropped.
  EXPECT_EQ(taken->text, std::string(4096 - 5, 'x') + "\nend\n");
  EXPECT_EQ(taken->dropped, 64000000u + 1 + 4 - 4096);
  // The peak resident size must grow by less than 32 MiB, far below the 64 MB line.
  EXPECT_LT(peak_kib() - peak_before, 32u * 1024);
}

TEST(BackgroundCommands, ASignalFromOutsideEndsItWithoutACode) {
  auto tasks = registry();
  // exec makes sleep the process whose pid $$ printed, so the TERM sent from outside ends the
  // leader itself.
  const std::string id = start(*tasks, "echo $$; exec sleep 300");
  const pid_t pid = first_line_pid(*tasks, id);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(ended(*tasks, id), TaskState::exited(std::nullopt));
  EXPECT_EQ(tasks->snapshot(id)->state.label(), "signalled");
}

TEST(BackgroundCommands, StoppingKillsTheWholeGroupAfterTheGrace) {
  auto tasks = registry(262144, 8, 300);
  // Neither the shell nor its child listens to TERM.
  const std::string id = start(*tasks, "trap '' TERM; echo $$; sleep 300 & wait");
  const pid_t group = first_line_pid(*tasks, id);
  const auto asked = steady_clock::now();
  EXPECT_TRUE(tasks->kill(id));
  EXPECT_EQ(ended(*tasks, id), TaskState::killed());
  EXPECT_GE(steady_clock::now() - asked, milliseconds(300));
  EXPECT_TRUE(group_gone(group));
  // Stopping a stopped command still reports that the id exists and keeps the state killed.
  EXPECT_TRUE(tasks->kill(id));
  EXPECT_EQ(tasks->snapshot(id)->state, TaskState::killed());
}

TEST(BackgroundCommands, NoGraceKillsAtOnce) {
  // With a grace of 0 the KILL follows the TERM at once, so a shell ignoring TERM still ends.
  auto tasks = registry(262144, 8, 0);
  const std::string id = start(*tasks, "trap '' TERM; echo $$; sleep 300");
  const pid_t group = first_line_pid(*tasks, id);
  EXPECT_TRUE(tasks->kill(id));
  EXPECT_EQ(ended(*tasks, id), TaskState::killed());
  EXPECT_TRUE(group_gone(group));
}

TEST(BackgroundCommands, KillingAnEndedCommandKeepsItsState) {
  auto tasks = registry();
  const std::string id = start(*tasks, "exit 2");
  ASSERT_EQ(ended(*tasks, id), TaskState::exited(2));
  auto updates = tasks->subscribe();
  // The first message is the list as it was at subscription; taking it here leaves only what the
  // kill publishes.
  ASSERT_TRUE(updates.try_recv());
  EXPECT_TRUE(tasks->kill(id));
  EXPECT_EQ(tasks->snapshot(id)->state, TaskState::exited(2));
  // kill publishes even when there is nothing left to stop, and the state sent stays exited(2).
  auto published = updates.try_recv();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->at(0).state, TaskState::exited(2));
  // An unknown id returns false and publishes nothing.
  EXPECT_FALSE(tasks->kill("command_9"));
  EXPECT_FALSE(updates.try_recv());
}

TEST(BackgroundCommands, TheLimitHoldsAgainstRacingStarts) {
  auto tasks = registry(4096, 2);
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  {
    // Eight racers against a limit of 2. The jthreads join at the end of this block, so every
    // spawn has returned before counting.
    std::vector<std::jthread> racers;
    for (int i = 0; i < 8; ++i) {
      racers.emplace_back([&] {
        auto id = tasks->spawn("sleep 300", std::filesystem::temp_directory_path());
        if (id) ++started;
        if (!id && id.error().limit == std::size_t{2}) ++refused;
      });
    }
  }
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(refused.load(), 6);
  // A stopped one frees its place; numbers are not reused.
  EXPECT_TRUE(tasks->kill("command_1"));
  ASSERT_EQ(ended(*tasks, "command_1"), TaskState::killed());
  // The six refused starts took no number, so after command_1 and command_2 the next id is
  // command_3.
  EXPECT_EQ(start(*tasks, "true"), "command_3");
}

TEST(BackgroundCommands, AFailedStartTakesNoNumber) {
  auto tasks = registry();
  // A missing working directory makes the start fail with a message rather than a limit.
  auto refused = tasks->spawn("true", "/nonexistent/dir");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().limit);
  EXPECT_FALSE(refused.error().error.empty());
  EXPECT_EQ(start(*tasks, "true"), "command_1");
}

TEST(BackgroundCommands, EndingTheRegistryLeavesNoProcessBehind) {
  pid_t running = 0;
  pid_t left_behind = 0;
  {
    auto tasks = registry(262144, 8, 100);
    // This one ignores TERM, so destroying the registry must wait out the 100 ms grace and then
    // KILL the group.
    const std::string a = start(*tasks, "trap '' TERM; echo $$; sleep 300 & wait");
    running = first_line_pid(*tasks, a);
    // Its shell ends at once; the sleep it started keeps the pipe.
    const std::string b = start(*tasks, "echo $$; sleep 300 &");
    left_behind = first_line_pid(*tasks, b);
    ASSERT_EQ(ended(*tasks, b), TaskState::exited(0));
  }
  EXPECT_TRUE(group_gone(running));
  EXPECT_TRUE(group_gone(left_behind));
}

// The state letter and parent of a process, or nothing once it is gone.
std::optional<std::pair<char, pid_t>> state_of(pid_t pid) {
  const auto stat = test_support::process_stat(pid);
  if (!stat) return std::nullopt;
  return std::pair{stat->state, stat->parent};
}

// A command's group is killed by the id of its leader. Were the ended leader
// reaped while others of its group still run, that id could pass to a new
// process and the group kill reach strangers; held as our zombie, it cannot.
TEST(BackgroundCommands, AnEndedLeaderIsHeldUntilItsGroupIsKilled) {
  pid_t leader = 0;
  {
    auto tasks = registry(262144, 8, 100);
    const std::string id = start(*tasks, "echo $$; sleep 300 &");
    leader = first_line_pid(*tasks, id);
    ASSERT_EQ(ended(*tasks, id), TaskState::exited(0));
    // 'Z' with our pid as parent means the leader is an unreaped zombie child, holding its pid and
    // therefore the group id.
    EXPECT_EQ(state_of(leader), (std::pair{'Z', ::getpid()}));
    EXPECT_TRUE(tasks->kill(id));
    // Stopping an already ended command neither reaps the leader nor kills its group.
    EXPECT_EQ(state_of(leader), (std::pair{'Z', ::getpid()}));
  }
  EXPECT_TRUE(group_gone(leader));
  // Once the registry is gone, the leader's pid is either no longer listed or no longer our child.
  EXPECT_TRUE(eventually([&] {
    auto now = state_of(leader);
    return !now || now->second != ::getpid();
  }, kPatience));
}

std::size_t entries(const char* dir) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

std::uint64_t virtual_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7));
  }
  return 0;
}

// A finished command gives back its descriptors and its thread (whose stack
// stays mapped until it is joined); its output and state stay readable.
TEST(BackgroundCommands, FinishedCommandsHoldNoDescriptorOrThread) {
  auto tasks = registry();
  auto run_batch = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string id = start(*tasks, "echo done");
      ASSERT_EQ(ended(*tasks, id), TaskState::exited(0));
    }
  };
  // Five runs first, so that caches and lazily opened descriptors settle before the baseline is
  // read.
  run_batch(5);
  const std::size_t fds = entries("/proc/self/fd");
  const std::size_t threads = entries("/proc/self/task");
  const std::uint64_t mapped = virtual_kib();
  run_batch(30);
  // Descriptors and threads must fall back to the baseline once the thirty runners have been
  // joined by later starts.
  EXPECT_TRUE(eventually([&] { return entries("/proc/self/fd") <= fds && entries("/proc/self/task") <= threads; }, kPatience))
      << entries("/proc/self/fd") << " descriptors, " << entries("/proc/self/task") << " threads";
  pthread_attr_t attr;
  std::size_t stack = 0;
  ASSERT_EQ(::pthread_getattr_default_np(&attr), 0);
  ::pthread_attr_getstacksize(&attr, &stack);
  ::pthread_attr_destroy(&attr);
  // Thirty stacks kept would add thirty times this; a few cached ones may stay.
  EXPECT_LT((virtual_kib() - mapped) * 1024, 10 * stack);
  // command_35 is the last of 5 + 30 starts, and its output and state are still readable.
  EXPECT_EQ(tasks->take_output("command_35"), (TakenOutput{"done\n", 0}));
  EXPECT_EQ(tasks->snapshot("command_35")->state, TaskState::exited(0));
}

TEST(BackgroundCommands, SubscribersGetTheListAtOnceAndOnEveryChange) {
  auto tasks = registry();
  auto updates = tasks->subscribe();
  // A new subscriber first receives the current list, which is empty before any start.
  EXPECT_EQ(updates.try_recv(), std::vector<TaskSnapshot>{});
  const std::string id = start(*tasks, "true");
  // The start publishes a list with the new command, and its end publishes it again with the exit
  // state.
  auto first = updates.recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->at(0).kind, "command");
  auto second = updates.recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at(0).state, TaskState::exited(0));
}

TEST(TaskSourcesTest, OwnershipLabelsAndMerging) {
  auto tasks = registry();
  // owns checks only the case-sensitive prefix "command", so "command" and "commandx" match while
  // "Command_1" does not.
  for (std::string_view id : {"command", "command_1", "commandx"}) EXPECT_TRUE(tasks->owns(id)) << id;
  for (std::string_view id : {"comm", "Command_1", "", "agent_1", "loop_1"}) EXPECT_FALSE(tasks->owns(id)) << id;
  EXPECT_EQ(TaskState::running().label(), "running");
  EXPECT_EQ(TaskState::exited(0).label(), "exited");
  EXPECT_EQ(TaskState::exited(-2).label(), "exited(-2)");
  EXPECT_EQ(TaskState::exited(127).label(), "exited(127)");
  EXPECT_EQ(TaskState::exited(std::nullopt).label(), "signalled");
  EXPECT_EQ(TaskState::killed().label(), "killed");
  EXPECT_TRUE(all_snapshots({}).empty());
  start(*tasks, "true");
  // Listing the same source twice yields its one task twice.
  EXPECT_EQ(all_snapshots({tasks, tasks}).size(), 2u);
  EXPECT_EQ(owner_of({tasks}, "agent_1"), nullptr);
}

}  // namespace
}  // namespace vesk::tasks
