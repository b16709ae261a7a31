/*
 * Exercises the task views against working registries: a BackgroundTasks that runs shell commands
 * in /tmp under a full-access sandbox, and a SubagentHost filled through restore. The first test
 * drives ShellPreviews, ChildTranscripts and the free functions directly, with a forwarder on a
 * thread the test owns. The second checks that ViewForwarders delivers both lists and that
 * dropping it closes both channels while the registries live on. The third reruns itself in a
 * child process that cannot start threads to check the refusal paths.
 */
#include "cli/task_views.hpp"

#include <gtest/gtest.h>

#include "tests/support/threadless_child.hpp"

#include <chrono>
#include <thread>

namespace vesk::cli {
namespace {

TEST(TaskViews, PreviewsTranscriptsAndForwarders) {
  sandbox::SandboxPolicy policy;
  policy.mode = sandbox::SandboxMode::danger_full_access;
  auto background = std::make_shared<tasks::BackgroundTasks>(config_types::BackgroundLimits{},
                                                             *sandbox::SandboxSwitch::create(policy, std::nullopt));
  ShellPreviews previews(background);
  // No command has been spawned yet, so there is nothing to preview.
  EXPECT_FALSE(previews.preview("command_1"));
  auto id = background->spawn("echo shown; exit 1", "/tmp");
  ASSERT_TRUE(id);

  auto [tx, rx] = support::channel<std::vector<conversation::TaskView>>();
  std::jthread forwarder([from = background->subscribe(), to = std::move(tx)]() mutable {
    forward_task_views(std::move(from), std::move(to));
  });
  std::vector<conversation::TaskView> seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads lists until the command's row leaves "running" or the deadline passes; a timed-out
  // recv_until just goes round the loop again.
  while (std::chrono::steady_clock::now() < end && (seen.empty() || seen[0].state == "running")) {
    if (auto list = rx.recv_until(end, {})) seen = *list;
  }
  ASSERT_EQ(seen.size(), 1u);
  // The script's `exit 1` shows up as the state "exited(1)".
  EXPECT_EQ(seen[0], (conversation::TaskView{*id, "command", "echo shown; exit 1", "exited(1)"}));
  EXPECT_EQ(previews.preview(*id)->tail, "shown\n");
  { auto gone = std::move(rx); }
  background->kill(*id);  // publishes once more: the forwarder finds nobody and ends
  forwarder.join();

  auto host = std::make_shared<subagent::SubagentHost>(config_types::SubagentLimits{});
  host->restore("agent_2", "look", "a title", subagent::AgentStatus::TimedOut, std::nullopt);
  // A restore with neither title nor status yields views with both absent and zero tokens.
  host->restore("agent_3", "wait", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(subagent_views_of(host->progress()),
            (std::vector<conversation::SubagentView>{{"agent_2", "look", "a title", 0, "timed_out"},
                                                     {"agent_3", "wait", std::nullopt, 0, std::nullopt}}));
  ChildTranscripts transcripts(host);
  auto loaded = transcripts.load("agent_2").wait();
  ASSERT_FALSE(loaded);
  // The restored agent has no transcript, so the reading thread passes on the host's error.
  EXPECT_EQ(loaded.error(), conversation::ConversationError::failed("no recorded transcript for subagent `agent_2`"));
  transcripts.reset();
  // reset empties the host's progress list.
  EXPECT_TRUE(host->progress().empty());
}

// The session's forwarders deliver the registries' lists as views, and
// dropping them ends their threads while the registries live on and the
// receivers are still held.
TEST(TaskViews, SessionForwardersDeliverAndStopWhenDropped) {
  sandbox::SandboxPolicy policy;
  policy.mode = sandbox::SandboxMode::danger_full_access;
  auto background = std::make_shared<tasks::BackgroundTasks>(config_types::BackgroundLimits{},
                                                             *sandbox::SandboxSwitch::create(policy, std::nullopt));
  auto host = std::make_shared<subagent::SubagentHost>(config_types::SubagentLimits{});
  host->restore("agent_1", "look", std::nullopt, subagent::AgentStatus::Completed, std::nullopt);

  // Held in an optional so reset can run the destructor while the test still holds the receivers.
  std::optional<ViewForwarders> forwarders(std::in_place, background, host);
  ASSERT_TRUE(forwarders->tasks && forwarders->subagents);
  // The receivers are moved out and outlive the forwarders.
  auto task_views = std::move(*forwarders->tasks);
  auto agent_views = std::move(*forwarders->subagents);
  auto id = background->spawn("sleep 30", "/tmp");
  ASSERT_TRUE(id);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<conversation::TaskView> tasks_seen;
  while (tasks_seen.empty() && std::chrono::steady_clock::now() < end) {
    if (auto list = task_views.recv_until(end, {})) tasks_seen = *list;
  }
  ASSERT_EQ(tasks_seen.size(), 1u);
  EXPECT_EQ(tasks_seen[0].id, *id);
  EXPECT_EQ(tasks_seen[0].state, "running");
  // The restored agent's list arrives without any further change to the host.
  auto agents_seen = agent_views.recv_until(end, {});
  ASSERT_TRUE(agents_seen);
  EXPECT_EQ(*agents_seen, (std::vector<conversation::SubagentView>{{"agent_1", "look", std::nullopt, 0, "completed"}}));

  forwarders.reset();
  // Both senders went with their threads.
  while (task_views.recv_until(end, {})) {
  }
  while (agent_views.recv_until(end, {})) {
  }
  EXPECT_EQ(task_views.try_recv().error(), support::RecvError::closed);
  EXPECT_EQ(agent_views.try_recv().error(), support::RecvError::closed);
  background->shutdown();

  // With both registries absent no thread starts and both receivers stay empty.
  EXPECT_FALSE(ViewForwarders(nullptr, nullptr).tasks);
}

// Where the process may have no more threads, reading a transcript and
// starting the forwarders answer with the reason instead of ending the
// program.
TEST(TaskViews, ARefusedThreadIsAnAnswerNotAnAbort) {
  // The parent process only reruns the test in a child that cannot start threads and checks that
  // it passed; the child takes the path below.
  if (!test_support::in_threadless_child()) {
    auto child = test_support::rerun_without_threads();
    EXPECT_TRUE(child.passed) << child.output;
    return;
  }
  auto host = std::make_shared<subagent::SubagentHost>(config_types::SubagentLimits{});
  host->restore("agent_2", "look", "a title", subagent::AgentStatus::TimedOut, std::nullopt);
  auto loaded = ChildTranscripts(host).load("agent_2").wait();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), conversation::ConversationError::failed(
                                "could not start reading the transcript: Resource temporarily unavailable"));

  // Only the host is given, so the single forwarder fails to start, refused explains why and
  // subagents stays empty.
  ViewForwarders forwarders(nullptr, host);
  EXPECT_EQ(forwarders.refused, "could not start the subagent list: Resource temporarily unavailable");
  EXPECT_FALSE(forwarders.subagents);
}

}  // namespace
}  // namespace vesk::cli
