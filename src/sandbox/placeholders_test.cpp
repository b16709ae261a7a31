#include "sandbox/placeholders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "sandbox/test_env.hpp"

namespace vesk::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::there;

HeldPlaceholder hold(const fs::path& p, PlaceholderKind kind) {
  const mode_t mask = ::umask(0);
  auto held = HeldPlaceholder::hold(p, kind);
  ::umask(mask);
  EXPECT_TRUE(held && *held) << p;
  return std::move(**held);
}

HeldPlaceholder hold(const fs::path& p) { return hold(p, placeholder_kind(p)); }

TEST(Placeholders, TheLastRunHoldingOneRemovesIt) {
  TempDir dir;
  for (const fs::path& p : {dir.path() / ".vesk", dir.path() / "config.worktree", dir.path() / "commondir",
                            dir.path() / "gitdir", dir.path() / "worktrees"}) {
    EXPECT_TRUE(nothing_real_at(p)) << p;
    HeldPlaceholder first = hold(p);
    HeldPlaceholder second = hold(p);
    EXPECT_TRUE(is_placeholder(p));
    EXPECT_TRUE(nothing_real_at(p)) << p;
    first.release(022);
    EXPECT_TRUE(there(p)) << "still held by the second run: " << p;
    second.release(022);
    EXPECT_FALSE(there(p)) << p;
  }
}

// Also one held as a file at a name that is no file of git's own (a file a
// configuration includes may bear any name): a placeholder is known by its
// mark.
TEST(Placeholders, OneLeftByAKilledRunIsTakenOverAndRemoved) {
  TempDir dir;
  const std::pair<fs::path, PlaceholderKind> cases[] = {{dir.path() / "hooks", PlaceholderKind::directory},
                                                        {dir.path() / "team.inc", PlaceholderKind::file}};
  for (const auto& [p, kind] : cases) {
    { HeldPlaceholder dropped = hold(p, kind); }  // its run ended without releasing
    ASSERT_TRUE(is_placeholder(p)) << p;
    EXPECT_TRUE(nothing_real_at(p)) << p;
    hold(p, kind).release(022);
    EXPECT_FALSE(there(p)) << p;
  }
}

std::string placeholder_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// git refuses a repository whose commondir is empty, so the placeholder
// names its own directory, and still counts as one.
TEST(Placeholders, ACommondirPlaceholderNamesItsOwnDirectory) {
  TempDir dir;
  const fs::path p = dir.path() / "commondir";
  EXPECT_EQ(placeholder_kind(p), PlaceholderKind::file);
  EXPECT_EQ(placeholder_kind(dir.path() / "gitdir"), PlaceholderKind::file);
  EXPECT_EQ(placeholder_kind(dir.path() / "worktrees"), PlaceholderKind::directory);

  HeldPlaceholder held = hold(p);
  EXPECT_EQ(placeholder_text(p), ".\n");
  EXPECT_TRUE(is_placeholder(p));
  held.release(022);
  EXPECT_FALSE(there(p));

  // Left by a run killed between making it and writing it: taken over,
  // completed for the run that takes it, and removed.
  { std::ofstream{p}; }
  ASSERT_EQ(::chmod(p.c_str(), S_ISVTX | S_IRUSR | S_IWUSR), 0);
  ASSERT_TRUE(is_placeholder(p));
  HeldPlaceholder taken = hold(p);
  EXPECT_EQ(placeholder_text(p), ".\n");
  taken.release(022);
  EXPECT_FALSE(there(p));
}

TEST(Placeholders, WhatTheUserMadeIsNeverTakenForOne) {
  TempDir dir;
  const fs::path empty_dir = dir.path() / ".vesk";
  const fs::path empty_file = dir.path() / "config";
  fs::create_directory(empty_dir);
  std::ofstream{empty_file};
  // A real commondir, even with a placeholder's permissions.
  const fs::path commondir = dir.path() / "commondir";
  std::ofstream(commondir) << "../..\n";
  ASSERT_EQ(::chmod(commondir.c_str(), S_ISVTX | S_IRUSR | S_IWUSR), 0);
  for (const auto& p : {empty_dir, empty_file, commondir}) {
    EXPECT_FALSE(is_placeholder(p)) << p;
    EXPECT_FALSE(nothing_real_at(p)) << p;
    auto held = HeldPlaceholder::hold(p, placeholder_kind(p));
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(held->has_value()) << p;
    EXPECT_TRUE(there(p)) << p;
  }
  EXPECT_EQ(placeholder_text(commondir), "../..\n");

  // Filled while held: kept, with ordinary permissions.
  const fs::path filled = dir.path() / "modules";
  HeldPlaceholder held = hold(filled);
  std::ofstream(filled / "HEAD") << "x";
  held.release(022);
  ASSERT_TRUE(fs::is_directory(filled));
  struct stat st {};
  ASSERT_EQ(::stat(filled.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace vesk::sandbox
