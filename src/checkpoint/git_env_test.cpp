/*
 * Checks that a handle ignores GIT_* variables inherited from the process environment. Every one
 * of them points at a separate bare repository or overrides config, yet open, take, changed_since
 * and restore still act only on the store and the work tree.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "checkpoint/test_store.hpp"

namespace vesk::checkpoint {
namespace {

using namespace testing;

TEST_F(StoreTest, InheritedGitVariablesDoNotRedirectTheStore) {
  write_file(work / "a.txt", "a");
  const fs::path hostile = root / "hostile";
  fs::create_directories(hostile);
  git({"init", "-q", "--bare", (hostile / "repo.git").string()});
  std::optional<Checkpoints> handle;
  // Declared outside the block so their results can be checked after it.
  std::expected<std::optional<std::string>, CheckpointError> taken = std::nullopt;
  std::expected<std::vector<std::string>, CheckpointError> changed;
  std::expected<Restored, CheckpointError> restored;
  {
    ScopedEnv env({
        {"GIT_DIR", (hostile / "repo.git").string()},
        {"GIT_WORK_TREE", (hostile / "wt").string()},
        {"GIT_INDEX_FILE", (hostile / "index").string()},
        {"GIT_OBJECT_DIRECTORY", (hostile / "objects").string()},
        {"GIT_ALTERNATE_OBJECT_DIRECTORIES", (hostile / "alt").string()},
        {"GIT_COMMON_DIR", (hostile / "common").string()},
        {"GIT_NAMESPACE", "evil"},
        {"GIT_CONFIG_PARAMETERS", "'user.name'='evil' 'core.bare'='true'"},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "core.autocrlf"},
        {"GIT_CONFIG_VALUE_0", "true"},
        {"GIT_CEILING_DIRECTORIES", root.string()},
        {"GIT_AUTHOR_NAME", "evil"},
    });
    auto opened = open("s1");
    ASSERT_TRUE(opened) << opened.error().message();
    handle = *opened;
    taken = handle->take("before turn 1");
    ASSERT_TRUE(taken && *taken) << (taken ? "no commit" : taken.error().message());
    // Changing a.txt after the snapshot gives both changed_since and restore something to find.
    write_file(work / "a.txt", "b");
    changed = handle->changed_since(Snapshot{**taken});
    restored = handle->restore(Snapshot{**taken});
  }
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, std::vector<std::string>{"a.txt"});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(read_file(work / "a.txt"), "a");
  EXPECT_TRUE(fs::exists(store / "index.s1"));
  // GIT_AUTHOR_NAME would outrank the user.name the store passes with -c, so the author reads
  // "vesk" only if the variable was dropped.
  EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "log", "-1", "--format=%an", **taken})), "vesk");
  EXPECT_EQ(trimmed(git({"--git-dir", store.string(), "cat-file", "-t", **taken})), "commit");
  // None of the redirect targets may have been created by a git of the store.
  EXPECT_FALSE(fs::exists(hostile / "index"));
  EXPECT_FALSE(fs::exists(hostile / "wt"));
  EXPECT_FALSE(fs::exists(hostile / "objects"));
  // Empty output shows that no snapshot ref went into the hostile repository.
  EXPECT_EQ(git({"--git-dir", (hostile / "repo.git").string(), "for-each-ref"}), "");
}

}  // namespace
}  // namespace vesk::checkpoint
