/*
 * Tests that restoring a parent session's recorded events rebuilds the subagent list, and that
 * status texts map to statuses. The first test writes the parent's events through a
 * RolloutRecorder and reads them back with read_log_from, as a resume would. It then restores them
 * into a fresh SubagentHost and checks its progress list and transcripts. One child session is
 * stored on disk by store_child so that one ended subagent has a transcript to find.
 */
#include "subagent/restore.hpp"

#include <gtest/gtest.h>

#include "core/rollout.hpp"
#include "core/store.hpp"
#include "core/store_test_util.hpp"

namespace vesk::subagent {
namespace restore_test {

namespace ev = protocol::events;

const paths::AbsPath kProject = *paths::AbsPath::from_bytes("/home/ana/proj");

// A stored child session whose one prompt is `prompt`.
protocol::SessionId store_child(const paths::AbsPath& home, const protocol::SessionId& parent, std::string prompt) {
  // A fresh id under `home` and the project, so the restore can find this child only by the id
  // that the SubagentEnd record carries.
  const auto id = protocol::SessionId::new_v7();
  auto dir = core::create_session_dir(home, kProject, id);
  EXPECT_TRUE(dir);
  auto recorder = core::RolloutRecorder::create(std::filesystem::path(dir->str()) / core::kRolloutFileName);
  EXPECT_TRUE(recorder);
  // The SessionStart names `parent` and is followed by one TurnStart, so the stored transcript is
  // exactly two events long.
  EXPECT_TRUE(recorder->append(ev::SessionStart{kProject.str(), "p", "m", parent}));
  EXPECT_TRUE(recorder->append(ev::TurnStart{protocol::TurnId::new_v7(),
                                             protocol::Message::of_text(protocol::Role::user, std::move(prompt)),
                                             std::nullopt}));
  return id;
}

// Each end gets its own new turn id and the fixed summary "done"; only the agent, session and
// status text vary between cases.
ev::SubagentEnd ended(std::string agent, std::optional<protocol::SessionId> session, std::string status) {
  return ev::SubagentEnd{protocol::TurnId::new_v7(), std::move(agent), std::move(session), std::move(status), "done", {}};
}

TEST(RestoreRecorded, EndedSubagentsComeBackWithTheirTasksStatusesAndTranscripts) {
  core::testing::TempDir dir;
  const auto home = dir.abs();
  const auto parent = protocol::SessionId::new_v7();
  const auto child = store_child(home, parent, "count the files");
  const auto turn = protocol::TurnId::new_v7();

  // Each case is covered once: agent_1 starts twice and the later start's task and title are
  // expected, agent_4 starts but never ends and so must not appear, agent_2 ends without a start,
  // and agent_3 has no child session and an unknown status.
  const std::vector<protocol::SessionEvent> log = {
      ev::SubagentStart{turn, "agent_1", "first task", "First"},
      ev::SubagentStart{turn, "agent_1", "count the files", "Counter"},  // the later start holds
      ev::SubagentStart{turn, "agent_4", "still running at exit", std::nullopt},
      ended("agent_1", child, "completed"),
      // No start record; its child was never stored.
      ended("agent_2", protocol::SessionId::new_v7(), "timed_out"),
      ended("agent_3", std::nullopt, "exploded"),
  };
  // Through the parent's transcript on disk, as resuming reads it.
  const auto parent_log = dir.path() / "parent.jsonl";
  {
    auto recorder = core::RolloutRecorder::create(parent_log);
    ASSERT_TRUE(recorder);
    for (const auto& event : log) ASSERT_TRUE(recorder->append(event));
  }
  auto envelopes = core::read_log_from(parent_log, 0);
  ASSERT_TRUE(envelopes);
  // The host starts empty, so every entry checked below comes from restore_recorded.
  SubagentHost host({3, 600000, 600000});
  restore_recorded(host, home, *envelopes);

  // The expected entries are listed in the order the subagents ended. A subagent with no start
  // record takes its own id as the task and has no title.
  const std::vector<AgentProgress> want = {
      {"agent_1", "count the files", "Counter", 0, AgentStatus::Completed},
      {"agent_2", "agent_2", std::nullopt, 0, AgentStatus::TimedOut},
      {"agent_3", "agent_3", std::nullopt, 0, AgentStatus::Failed},
  };
  EXPECT_EQ(host.progress(), want);
  auto recorded = host.transcript("agent_1");
  ASSERT_TRUE(recorded) << recorded.error();
  // The two events are the SessionStart and the TurnStart that store_child wrote, so index 1 holds
  // the prompt turn.
  ASSERT_EQ(recorded->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::TurnStart>((*recorded)[1]));
  // agent_2's child id was never stored and agent_3 recorded no session, so neither has a
  // transcript to load.
  EXPECT_FALSE(host.transcript("agent_2"));
  EXPECT_FALSE(host.transcript("agent_3"));
}

TEST(RestoreRecorded, StatusTexts) {
  // Matching is exact: "Completed" with a capital letter and the empty text both fall through to
  // Failed.
  const std::vector<std::pair<std::string, AgentStatus>> cases = {
      {"completed", AgentStatus::Completed}, {"timed_out", AgentStatus::TimedOut},
      {"cancelled", AgentStatus::Cancelled}, {"failed", AgentStatus::Failed},
      {"Completed", AgentStatus::Failed},    {"", AgentStatus::Failed},
  };
  for (const auto& [text, status] : cases) EXPECT_EQ(status_from_text(text), status) << text;
}

}  // namespace restore_test
}  // namespace vesk::subagent
