#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "checkpoint/loose_object.hpp"
#include "checkpoint/test_store.hpp"
#include "tests/support/git_stand_in.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

constexpr std::int64_t kLongAgo = 1'000'000'000;  // 2001

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PruneTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    write_file(work / "a.txt", "a");
    open_ok("setup");  // creates the store; the handle goes at once
    tree = trimmed(git({"--git-dir", store.string(), "mktree"}));
    old_commit = commit_at(kLongAgo);
    new_commit = commit_at(now_seconds());
  }

  // A commit git wrote, or (`own_commits`) one the store wrote itself.
  std::string commit_at(std::int64_t seconds) {
    if (own_commits) {
      auto written = detail::write_loose_object(store.string(), "commit",
                                                detail::snapshot_commit(tree, "before turn 1", seconds, 0));
      if (!written) ADD_FAILURE() << written.error().message();
      return written ? *written : std::string();
    }
    const std::string date = fmt::format("@{} +0000", seconds);
    return trimmed(git({"--git-dir", store.string(), "commit-tree", tree, "-m", date},
                       {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", date},
                        {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@localhost"},
                        {"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@localhost"}}));
  }

  // `old` and `recent` snapshot refs for `owner`, and its index file with the
  // given modification time (none: no index file).
  void add_owner(const std::string& owner, int old, int recent, std::optional<std::int64_t> index_mtime) {
    std::string updates;
    for (int i = 0; i < old; ++i) {
      updates += fmt::format("create refs/vesk/snapshots/{}/old{} {}\n", owner, i, old_commit);
    }
    for (int i = 0; i < recent; ++i) {
      updates += fmt::format("create refs/vesk/snapshots/{}/new{} {}\n", owner, i, new_commit);
    }
    if (!updates.empty()) git({"--git-dir", store.string(), "update-ref", "--stdin"}, {}, updates);
    if (index_mtime) {
      write_file(store / ("index." + owner), owner);
      set_mtime(store / ("index." + owner), *index_mtime);
    }
  }

  std::set<std::string> owner_refs(const std::string& owner) {
    std::set<std::string> out;
    for (const auto& ref : refs()) {
      const std::string prefix = "refs/vesk/snapshots/" + owner + "/";
      if (ref.starts_with(prefix)) out.insert(ref.substr(prefix.size()));
    }
    return out;
  }

  // Owners of every kind: each keeps or loses its old refs and its index.
  void check_old_snapshots_of_idle_owners_go();

  std::string tree, old_commit, new_commit;
  bool own_commits = false;
};

// The snapshots the store wrote itself: their refs and times are read
// in-process, with no git listing them.
class OwnSnapshotsPruneTest : public PruneTest {
 protected:
  void SetUp() override {
    own_commits = true;
    PruneTest::SetUp();
  }
};

TEST_F(PruneTest, OldSnapshotsOfIdleOwnersGoAndTheRestStays) { check_old_snapshots_of_idle_owners_go(); }

TEST_F(OwnSnapshotsPruneTest, OldSnapshotsOfIdleOwnersGoAndTheRestStaysWithNoGitListingThem) {
  const fs::path bin = root / "bin", log = root / "git.log";
  write_file(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec " + trimmed(git({"--exec-path"})) +
                              "/git \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const ScopedEnv path({{"PATH", bin.string() + ":" + ::getenv("PATH")}});
  check_old_snapshots_of_idle_owners_go();
  EXPECT_EQ(read_file(log).find("committerdate"), std::string::npos) << read_file(log);
}

void PruneTest::check_old_snapshots_of_idle_owners_go() {
  const std::int64_t now = now_seconds();
  add_owner("active_old", 2, 0, now);
  add_owner("idle_old", 2, 0, kLongAgo);
  add_owner("idle_mixed", 1, 1, kLongAgo);
  add_owner("idle_recent", 0, 2, kLongAgo);
  add_owner("no_refs", 0, 0, now);
  add_owner("opener", 1, 1, kLongAgo);
  // git's own lock files are never ours to remove, whatever they are named.
  write_file(store / "index.idle_old.lock", "held by a running git");
  write_file(store / "index.stranger.lock", "held by a running git");

  auto opener = open_ok("opener", {.keep_days = 14});
  opener.wait_for_pruning();

  struct Expect {
    std::string owner;
    std::set<std::string> refs;
    bool index;
  };
  const Expect expected[] = {
      {"active_old", {"old0", "old1"}, true},
      {"idle_old", {}, false},
      {"idle_mixed", {"new0"}, false},
      {"idle_recent", {"new0", "new1"}, true},
      {"no_refs", {}, false},
      {"opener", {"new0"}, true},  // its old ref goes; its own index never does
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.owner);
    EXPECT_EQ(owner_refs(e.owner), e.refs);
    EXPECT_EQ(fs::exists(store / ("index." + e.owner)), e.index);
  }
  EXPECT_TRUE(fs::exists(store / "index.idle_old.lock"));
  EXPECT_TRUE(fs::exists(store / "index.stranger.lock"));
  // Objects are never removed.
  EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "cat-file", "-t", old_commit})), "commit");
}

TEST_F(PruneTest, LiveSessionKeepsItsIndexAndSnapshotsWhateverTheirAge) {
  auto live = open_ok("live");
  // Its own pruning is over before its old snapshot is planted: an opener
  // prunes its own old snapshots, and this test is about another's pruning.
  live.wait_for_pruning();
  ASSERT_TRUE(live.warm());  // an index, but no snapshot yet
  set_mtime(store / "index.live", kLongAgo);
  add_owner("live", 1, 0, std::nullopt);
  add_owner("gone", 1, 0, kLongAgo);

  auto other = open_ok("other", {.keep_days = 0});
  other.wait_for_pruning();
  EXPECT_TRUE(fs::exists(store / "index.live"));
  EXPECT_EQ(owner_refs("live"), std::set<std::string>{"old0"});
  EXPECT_FALSE(fs::exists(store / "index.gone"));
  EXPECT_TRUE(owner_refs("gone").empty());

  // Once its handle is gone the same owner is pruned like any other.
  live = other;
  auto third = open_ok("third", {.keep_days = 0});
  third.wait_for_pruning();
  EXPECT_FALSE(fs::exists(store / "index.live"));
  EXPECT_TRUE(owner_refs("live").empty());
}

TEST_F(PruneTest, ZeroKeepDaysMakesEveryEarlierSnapshotOld) {
  const std::string seconds_ago = commit_at(now_seconds() - 5);
  git({"--git-dir", store.string(), "update-ref", "refs/vesk/snapshots/idle/recent", seconds_ago});
  add_owner("idle", 0, 0, kLongAgo);
  auto opener = open_ok("opener", {.keep_days = 0});
  opener.wait_for_pruning();
  EXPECT_TRUE(owner_refs("idle").empty());
}

TEST_F(PruneTest, FailedPruningDoesNotStopOpening) {
  add_owner("idle_old", 1, 0, kLongAgo);
  // A stale lock on the ref makes the deletion fail.
  write_file(store / "refs" / "vesk" / "snapshots" / "idle_old" / "old0.lock", "");
  auto opened = open("opener");
  ASSERT_TRUE(opened) << opened.error().message();
  opened->wait_for_pruning();
  EXPECT_EQ(owner_refs("idle_old"), std::set<std::string>{"old0"});
  EXPECT_TRUE(fs::exists(store / "index.idle_old"));  // no sweep after a failed update
}

// The pass lists every snapshot ref of the store: opening, and the first
// snapshot, go on while it runs; the handle waits for it.
TEST_F(PruneTest, OpeningAndTheFirstSnapshotDoNotWaitForPruning) {
  add_owner("idle_old", 1, 0, std::nullopt);
  // A git whose listing for the pass waits (at most 30 s) for the test's word.
  const fs::path go = root / "go";
  const test_support::GitStandIn git_stand_in(
      root / "bin", fmt::format("case \"$*\" in *committerdate*)\n"
                                "  n=0; while [ ! -e '{}' ] && [ $n -lt 3000 ]; do sleep 0.01; n=$((n+1)); done;;\n"
                                "esac",
                                go.string()));

  auto opener = open_ok("opener", {.keep_days = 14});
  write_file(work / "b.txt", "b");
  auto taken = opener.take("first");
  ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  EXPECT_EQ(owner_refs("idle_old"), std::set<std::string>{"old0"});
  EXPECT_FALSE(fs::exists(go));

  write_file(go, "");
  opener.wait_for_pruning();
  EXPECT_TRUE(owner_refs("idle_old").empty());
  EXPECT_EQ(owner_refs("opener"), std::set<std::string>{**taken});
}

}  // namespace
}  // namespace vesk::checkpoint
