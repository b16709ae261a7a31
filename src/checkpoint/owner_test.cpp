/*
 * Table tests for owner naming: ref_safe's character mapping, ref_owner's parsing of snapshot
 * refs, index_owner's filtering of store file names, and the message and kind of each
 * CheckpointError variant.
 */
#include "checkpoint/owner.hpp"

#include <gtest/gtest.h>

#include "checkpoint/checkpoint_error.hpp"
#include "checkpoint/store_state.hpp"

namespace vesk::checkpoint {
namespace {

TEST(RefSafe, MapsEveryOtherCharacterToOneHyphen) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "session"},
      {"a/b c", "a-b-c"},
      {"caf\xC3\xA9", "caf-"},           // two bytes, one character
      {"\xF0\x9F\x98\x80x", "-x"},        // four bytes
      {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"Under_score9", "Under_score9"},
      {"..", "--"},
  };
  // Slashes, spaces and dots each become one hyphen, and a multi-byte UTF-8 character becomes a
  // single hyphen; a UUID-like name passes unchanged because its hyphens map to hyphens.
  for (const auto& [name, expected] : cases) EXPECT_EQ(ref_safe(name), expected) << name;
}

TEST(RefOwner, TakesTheFirstComponentAfterThePrefix) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"refs/vesk/snapshots/abc/0123", "abc"},
      {"refs/heads/main", std::nullopt},
      {"refs/vesk/snapshots//abc/", "abc"},
      {"refs/vesk/snapshots", ""},
      {"refs/vesk/snapshots/abc", "abc"},
  };
  // Leading and trailing slashes after the prefix are skipped, and the bare prefix gives an empty
  // owner rather than none.
  for (const auto& [ref, expected] : cases) EXPECT_EQ(ref_owner(ref), expected) << ref;
}

TEST(IndexOwner, SkipsGitLockFilesAndOtherNames) {
  EXPECT_EQ(detail::index_owner("index.abc"), "abc");
  // A bare index. gives an empty owner, not none.
  EXPECT_EQ(detail::index_owner("index."), "");
  EXPECT_EQ(detail::index_owner("index.abc.lock"), std::nullopt);
  EXPECT_EQ(detail::index_owner("index"), std::nullopt);
  EXPECT_EQ(detail::index_owner("packed-refs"), std::nullopt);
  // A name that is not valid UTF-8 gives no owner.
  EXPECT_EQ(detail::index_owner("index.\xFF"), std::nullopt);
}

TEST(CheckpointError, ShowsEachVariant) {
  EXPECT_EQ(CheckpointError{CheckpointError::NoGit{}}.message(),
            "git is not installed, so vesk cannot snapshot the working tree");
  // The guard stopped counting at 2049 MB, however much the tree holds: the
  // message says what is known, and names the key as the file writes it.
  EXPECT_EQ((CheckpointError{CheckpointError::TooLarge{2049, 2048}}.message()),
            "more than 2048 MB of files would go into every snapshot; raise [checkpoints] max_tree_mb, or add what "
            "does not belong in a snapshot to .gitignore");
  EXPECT_EQ((CheckpointError{CheckpointError::Command{"add", "boom"}}.message()), "git add failed: boom");
  // An Io message is the path followed by the error code's text.
  EXPECT_EQ(CheckpointError::io("/x", std::make_error_code(std::errc::permission_denied)).message(),
            "/x: Permission denied");
  EXPECT_EQ(CheckpointError::io("/x", std::make_error_code(std::errc::permission_denied)).kind(),
            CheckpointErrorKind::Io);
}

}  // namespace
}  // namespace vesk::checkpoint
