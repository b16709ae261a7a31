// The turn's snapshot once nobody waits for it, and what the person hears of
// turns that got none.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/store_test_util.hpp"
#include "core/test_fakes.hpp"
#include "core/turn_snapshot.hpp"
#include "support/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/git_stand_in.hpp"
#include "tests/support/process_state.hpp"

namespace vesk::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SnapshotLosses, AReasonIsToldOnceAndTheTurnsWithoutASnapshotAreCounted) {
  const std::string no_snapshot =
      "no snapshot of the working tree before this turn's changes, so they cannot be "
      "rewound: ";
  struct Step {
    std::optional<std::string> lost;  // the reason; none: the snapshot was taken
    std::optional<std::string> told;
  };
  const std::vector<Step> steps = {
      {"A", no_snapshot + "A"},
      {"A", std::nullopt},
      // A new reason is told, with the turns lost before it.
      {"B", no_snapshot + "B; the 2 turns before it have none either"},
      {"B", std::nullopt},
      {std::nullopt,
       "snapshots of the working tree are taken again; the 4 turns before this one have none, so their "
       "changes cannot be rewound"},
      {std::nullopt, std::nullopt},
      // After a snapshot, an old reason is news again.
      {"A", no_snapshot + "A"},
      {std::nullopt,
       "snapshots of the working tree are taken again; the 1 turn before this one has none, so its "
       "changes cannot be rewound"},
  };
  SnapshotLosses losses;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    EXPECT_EQ(step.lost ? losses.lost(*step.lost) : losses.taken(), step.told) << "step " << i;
  }
}

// A work tree with one file, in a repository of its own.
fs::path snapshot_work_tree(const fs::path& base) {
  const fs::path work = base / "work";
  fs::create_directories(work);
  std::ofstream(work / "a.txt") << "a\n";
  auto init = support::run(support::ProcessSpec{.argv = {"git", "init", "-q"}, .cwd = work}, {}, {});
  EXPECT_TRUE(init && init->status.success());
  return work;
}

// Whether `pid` runs git and sleeps in the kernel.
bool snapshot_git_held(pid_t pid) {
  return test_support::process_name(pid) == "git" && test_support::process_state(pid) == 'S';
}

pid_t pid_in(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A FIFO `.gitattributes` made after the look for special files holds the
// snapshot's `git add` until the store's time limit; the session's next turns
// would wait behind it. Abandoned, the snapshot ends that git at once.
TEST(TurnSnapshot, AnAbandonedSnapshotEndsItsGit) {
  testing::TempDir dir;
  const fs::path work = snapshot_work_tree(dir.path());
  const fs::path pid_file = dir.path() / "git.pid";
  checkpoint::CheckpointSettings settings;
  settings.git_time_limit = 60s;
  auto store = checkpoint::Checkpoints::open(*paths::AbsPath::from_bytes((dir.path() / "store.git").string()), {}, "s1",
                                             *paths::AbsPath::from_bytes(work.string()), settings);
  ASSERT_TRUE(store) << store.error().message();
  const test_support::GitStandIn stand_in(dir.path() / "bin", "case \" $* \" in *\" add \"*) mkfifo '" +
                                                                  (work / ".gitattributes").string() +
                                                                  "'; echo $$ > '" + pid_file.string() + "';; esac");
  TurnSnapshot snapshot;
  snapshot.start([store = *store]() -> OpenedStore { return store; }, 0, protocol::TurnId::new_v7());
  ASSERT_TRUE(
      test_support::eventually([&] { return pid_in(pid_file) > 0 && snapshot_git_held(pid_in(pid_file)); }, 30s, 5ms))
      << "git add was never held by the FIFO";
  snapshot.abandon();
  EXPECT_TRUE(test_support::eventually([&] { return !snapshot.has_abandoned(); }, 10s, 10ms));
  EXPECT_TRUE(::kill(pid_in(pid_file), 0) != 0 && errno == ESRCH);
  EXPECT_FALSE(fs::exists(store->index() + ".lock"));
}

// Turns whose snapshots git lost to SIGBUS (a file rewritten while git read
// it): the person hears the reason at the first, nothing at the next two, and
// how many turns went without one when snapshots come back.
TEST(TurnSnapshot, ThePersonHearsOfLostSnapshotsOnceAndHowManyWhenTheyResume) {
  testing::TempDir dir;
  const fs::path work = snapshot_work_tree(dir.path());
  fs::create_directories(dir.path() / "home");
  const fs::path lose = dir.path() / "lose";
  std::ofstream(lose) << "";
  const test_support::GitStandIn stand_in(dir.path() / "bin", "case \" $* \" in *\" add \"*) [ -e '" + lose.string() +
                                                                  "' ] && { ulimit -c 0; kill -s BUS $$; };; esac");
  testing::Rig rig;
  rig.config.home = *paths::AbsPath::from_bytes((dir.path() / "home").string());
  rig.config.workspace = *paths::AbsPath::from_bytes(work.string());
  rig.config.checkpoints_enabled = true;
  rig.config.approval_policy = ApprovalPolicy::never;
  auto edit = testing::add_tool(rig, "edit", tool::ToolKind::Edit);
  edit->body = [work](const tool::ToolCallContext&) -> std::expected<tool::TypedToolOutput, tool::ToolError> {
    std::ofstream(work / "a.txt", std::ios::app) << "edit\n";
    return tool::TypedToolOutput{"edit", tool::text_content("ok"), nlohmann::ordered_json::object()};
  };
  for (int turn = 0; turn < 4; ++turn) {
    rig.provider->scripts.push_back(testing::tool_reply({{"edit", "{}"}}));
    rig.provider->scripts.push_back(testing::text_reply("done"));
  }
  auto [updates_tx, updates_rx] = support::channel<TurnUpdate>();
  auto session = std::move(*rig.builder().updates(std::move(updates_tx)).build());
  for (int turn = 0; turn < 4; ++turn) {
    if (turn == 3) fs::remove(lose);
    ASSERT_TRUE(session->run_turn(testing::user("change it")));
  }
  EXPECT_EQ(session->snapshots().size(), 1u);
  session.reset();
  std::vector<std::string> told;
  while (auto update = updates_rx.recv()) {
    const auto* notice = std::get_if<TurnUpdate::Notice>(&update->value);
    if (notice != nullptr && notice->text.find("snapshot") != std::string::npos) told.push_back(notice->text);
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      "no snapshot of the working tree before this turn's changes, so they cannot be rewound: git add "
                      "failed: files kept changing while they were staged, 6 times over: git add failed: ended by "
                      "SIGBUS, most likely as a file was rewritten while git read it",
                      "snapshots of the working tree are taken again; the 3 turns before this one have none, so their "
                      "changes cannot be rewound",
                  }));
}

}  // namespace
}  // namespace vesk::core
