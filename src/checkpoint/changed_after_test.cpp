/*
 * Tests Checkpoints::changed_after, which returns one flag per snapshot. Each flag says whether
 * files changed between that snapshot and the next one, or, for the last snapshot, between it and
 * the work tree.
 */
#include <gtest/gtest.h>

#include "checkpoint/test_store.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

// Throws when take fails or takes nothing, so a case fails loudly.
Snapshot take_ok(const Checkpoints& handle) {
  auto taken = handle.take("before a turn");
  if (!taken || !*taken) throw std::runtime_error("no snapshot");
  return Snapshot{**taken};
}

TEST_F(StoreTest, ASnapshotChangedAfterWhenTheNextOrTheWorkTreeDiffers) {
  write_file(work / "a.txt", "one\n");
  auto handle = open_ok("s1");
  const Snapshot edited = take_ok(handle);
  write_file(work / "a.txt", "two\n");
  const Snapshot only_read = take_ok(handle);
  const Snapshot removed = take_ok(handle);
  fs::remove(work / "a.txt");
  // 40 hex digits look like a commit id that the store lacks; "--help" is not hex, so it is never
  // sent to git.
  const Snapshot missing{std::string(40, 'e')};
  const Snapshot not_an_id{"--help"};

  struct Case {
    const char* name;
    std::vector<Snapshot> in_order;
    std::vector<bool> changed;
  };
  // Worked example for the second case: edited and only_read hold "one" and "two", so the first
  // flag is true. only_read and removed hold the same tree, so the second is false. The work tree
  // then lost a.txt, so the last is true.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"changed, then the same tree twice, then the work tree changed",
       {edited, only_read, removed},
       {true, false, true}},
      {"the last one against the work tree", {only_read}, {true}},
      {"one the store does not hold counts as changed", {missing, only_read}, {true, true}},
      {"nor one that is no commit id", {not_an_id, edited}, {true, true}},
  };
  for (const auto& c : cases) {
    auto changed = handle.changed_after(c.in_order);
    ASSERT_TRUE(changed) << c.name << ": " << changed.error().message();
    EXPECT_EQ(*changed, c.changed) << c.name;
  }

  const Snapshot now = take_ok(handle);
  auto unchanged = handle.changed_after({removed, now});
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_EQ(*unchanged, (std::vector<bool>{true, false}));
  // With the missing id last, the check against the work tree fails, so the whole call returns an
  // error.
  EXPECT_FALSE(handle.changed_after({edited, missing}));
}

}  // namespace
}  // namespace vesk::checkpoint
