/*
 * Writes a small log of subagent start and end events to a temporary file, restores it into a
 * fresh SubagentHost, checks what the host then reports, and checks that restoring from a missing
 * log fails.
 */
#include "cli/resume_subagents.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "protocol/session.hpp"
#include "tests/support/temp_dir.hpp"

namespace vesk::cli {
namespace resume_subagents_test {

namespace fs = std::filesystem;
using protocol::events::SubagentEnd;
using protocol::events::SubagentStart;

TEST(ResumeSubagents, EndedSubagentsComeBackInLogOrder) {
  const test_support::TempDir tmp("vesk-resume-agents");
  const fs::path dir = tmp.path();
  const auto home = paths::AbsPath::from_bytes(dir.string()).value();
  const auto turn = protocol::TurnId::new_v7();
  const auto child = protocol::SessionId::new_v7();  // never stored: counts as absent
  // Cases covered: a repeated start, an end with no start, and a start that never ended.
  const std::vector<protocol::SessionEvent> events = {
      SubagentStart{turn, "agent-1", "first task", std::nullopt},
      SubagentStart{turn, "agent-1", "the task again", std::string("Titled")},  // a later start wins
      SubagentEnd{turn, "agent-1", child, "completed", "done", {}},
      SubagentEnd{turn, "agent-7", std::nullopt, "gave up", "", {}},  // no start recorded
      SubagentStart{turn, "agent-8", "still running", std::nullopt},
  };
  const fs::path log = dir / "rollout.jsonl";
  {
    std::ofstream out(log, std::ios::binary);
    for (const auto& event : events) out << protocol::write_line({"2026-03-01T10:00:00+00:00", event});
  }
  subagent::SubagentHost host(config_types::SubagentLimits{});
  ASSERT_TRUE(restore_subagents(home, log, host));
  using subagent::AgentProgress;
  using subagent::AgentStatus;
  // agent-1 takes its later task and title; agent-7, with no start, uses its own name as its task;
  // agent-8 never ended and is absent.
  EXPECT_EQ(host.progress(), (std::vector<AgentProgress>{
                                 {"agent-1", "the task again", "Titled", 0, AgentStatus::Completed},
                                 {"agent-7", "agent-7", std::nullopt, 0, AgentStatus::Failed},
                             }));
  // The child session id was never stored, so agent-1 has no transcript to offer.
  EXPECT_FALSE(host.transcript("agent-1"));

  EXPECT_FALSE(restore_subagents(home, dir / "missing.jsonl", host));
  // The host is shut down before it goes out of scope.
  host.shutdown();
}

}  // namespace resume_subagents_test
}  // namespace vesk::cli
