#include "checkpoint/loose_object.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/test_store.hpp"
#include "support/hex.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

// What vesk writes is what git itself would have written: the same names,
// objects git reads back, and a store git finds sound.
TEST_F(StoreTest, ASnapshotCommitIsTheOneGitWouldHaveWritten) {
  write_file(work / "a.txt", "a");
  auto handle = open_ok("s1");
  EXPECT_TRUE(detail::plain_format(store.string()));
  ASSERT_TRUE(handle.stage());
  const std::string tree = trimmed(*handle.run({"write-tree"}));
  struct Case {
    std::int64_t seconds;
    long offset;
    std::string zone;
    std::string message;
  };
  const Case cases[] = {
      {1'797'000'000, 0, "+0000", "before turn 1"},
      {1'797'000'000, 5 * 3600 + 30 * 60, "+0530", "before turn 2"},
      {1'000'000'000, -(3 * 3600 + 30 * 60), "-0330", "before restore\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    auto written = detail::write_loose_object(store.string(), "commit",
                                              detail::snapshot_commit(tree, c.message, c.seconds, c.offset));
    ASSERT_TRUE(written) << written.error().message();
    const std::string date = fmt::format("@{} {}", c.seconds, c.zone);
    const std::string by_git = trimmed(git({"--git-dir", store.string(), "commit-tree", tree, "-m", c.message},
                                           {{"GIT_AUTHOR_NAME", "vesk"},
                                            {"GIT_AUTHOR_EMAIL", "vesk@localhost"},
                                            {"GIT_COMMITTER_NAME", "vesk"},
                                            {"GIT_COMMITTER_EMAIL", "vesk@localhost"},
                                            {"GIT_AUTHOR_DATE", date},
                                            {"GIT_COMMITTER_DATE", date}}));
    EXPECT_EQ(*written, by_git);
  }
  // Larger than one stored block of the zlib stream.
  std::string big;
  for (int i = 0; big.size() < 150'000; ++i) big += fmt::format("line {}\n", i);
  write_file(root / "big.txt", big);
  auto blob = detail::write_loose_object(store.string(), "blob", big);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(*blob, trimmed(git({"hash-object", (root / "big.txt").string()})));
  EXPECT_EQ(git({"--git-dir", store.string(), "cat-file", "blob", *blob}), big);
  git({"--git-dir", store.string(), "fsck", "--strict", "--no-dangling"});
}

// A store git made in another format (here SHA-256 names) is left to git.
TEST_F(StoreTest, AStoreInAnotherFormatSnapshotsThroughGit) {
  write_file(work / "a.txt", "a");
  git({"init", "--quiet", "--bare", "--object-format=sha256", store.string()});
  git({"--git-dir", store.string(), "config", "core.bare", "false"});
  EXPECT_FALSE(detail::plain_format(store.string()));
  auto handle = open_ok("s1");
  auto taken = handle.take("before turn 1");
  ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
  EXPECT_EQ((*taken)->size(), 64u);
  EXPECT_EQ(refs(), std::vector<std::string>{"refs/vesk/snapshots/s1/" + **taken});
  EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "cat-file", "-t", **taken})), "commit");
}

// The store reads back only the streams it wrote: any other form, and any
// stream that does not hold together, is left to git.
TEST_F(StoreTest, OnlyStreamsInStoredBlocksAreReadBack) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{200'000}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7919 >> 3);
    const std::string stream = detail::zlib_stored(bytes);
    EXPECT_EQ(detail::read_zlib_stored(stream), bytes) << size;
    for (const std::size_t at : {std::size_t{1}, std::size_t{3}, stream.size() / 2, stream.size() - 1}) {
      std::string flipped = stream;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
      EXPECT_EQ(detail::read_zlib_stored(flipped), std::nullopt) << size << " at " << at;
    }
    EXPECT_EQ(detail::read_zlib_stored(stream.substr(0, stream.size() - 1)), std::nullopt) << size;
  }

  write_file(work / "a.txt", "a");
  auto handle = open_ok("s1");
  const std::string tree = trimmed(*handle.run({"write-tree"}));
  const std::string by_git = trimmed(*handle.run({"commit-tree", tree, "-m", "m"}));
  EXPECT_EQ(detail::own_commit_time(store.string(), by_git), std::nullopt);
  auto own =
      detail::write_loose_object(store.string(), "commit", detail::snapshot_commit(tree, "m", 1'797'000'000, 3600));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(detail::own_commit_time(store.string(), *own), 1'797'000'000);
}

// Many objects of one fan-out directory are found by reading it once; the
// answer is still that of a look at each: a link to a file holds one, a
// directory or an absent name does not.
TEST_F(StoreTest, ObjectsLookedUpTogetherAreFoundAsEachAlone) {
  auto handle = open_ok("s1");
  // Raw names: the fan-out byte, then 19 bytes that tell them apart.
  const auto id = [](unsigned char fan_out, int n) {
    std::string raw(20, '\0');
    raw[0] = static_cast<char>(fan_out);
    raw[19] = static_cast<char>(n);
    return raw;
  };
  const auto path_of = [&](const std::string& raw) {
    const std::string hex = support::hex::encode(raw);
    return store / "objects" / hex.substr(0, 2) / hex.substr(2);
  };
  std::vector<std::string> stored;
  for (int n = 0; n < 12; ++n) stored.push_back(id(0xab, n));
  // A fan-out directory that holds many more objects than are asked for.
  for (int n = 0; n < 200; ++n) stored.push_back(id(0xcd, n));
  stored.push_back(id(0x01, 0));
  // Enough to be read by several threads at once.
  std::vector<std::string> spread;
  for (int n = 0; n < 17 * 256; ++n) spread.push_back(id(static_cast<unsigned char>(n % 256), 128 + n / 256));
  for (const auto* ids : {&stored, &spread}) {
    for (const std::string& raw : *ids) write_file(path_of(raw), "x");
  }
  fs::remove(path_of(id(0xab, 5)));
  fs::create_symlink(path_of(id(0xab, 6)), path_of(id(0xab, 5)));
  fs::create_directories(path_of(id(0xab, 100)));
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    bool held;
  };
  std::vector<std::string> many(stored.begin(), stored.begin() + 12);
  const auto with = [](std::vector<std::string> ids, const std::string& more) {
    ids.push_back(more);
    return ids;
  };
  const Case cases[] = {
      {"many of one directory", many, true},
      {"the same twice over", with(many, many.front()), true},
      {"one absent among many", with(many, id(0xab, 99)), false},
      {"a directory among many", with(many, id(0xab, 100)), false},
      {"a few of a large directory", {id(0xcd, 1), id(0xcd, 2), id(0xcd, 3)}, true},
      {"some of a large directory", std::vector<std::string>(stored.begin() + 12, stored.begin() + 24), true},
      {"one absent from a large directory",
       with(std::vector<std::string>(stored.begin() + 12, stored.begin() + 24), id(0xcd, 250)), false},
      {"of several directories", stored, true},
      {"of a directory that is not there", with(many, id(0xef, 0)), false},
      {"many of every directory", spread, true},
      {"one absent among many of every directory", with(spread, id(0x77, 99)), false},
      {"none", {}, true},
  };
  const detail::LooseObjects objects(store.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::ranges::all_of(c.ids, [&](const std::string& raw) { return objects.hold(raw); }), c.held);
    EXPECT_EQ(objects.hold_all({c.ids.begin(), c.ids.end()}), c.held);
  }
}

}  // namespace
}  // namespace vesk::checkpoint
