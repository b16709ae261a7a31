/*
 * Tests the three containment checks. A table runs lexically_within in both Within modes.
 * normal_within must agree with lexically_within on texts that are already normal. A temporary
 * directory with real symbolic links sets the lexical answer against the resolved one.
 */
#include "paths/containment.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace vesk::paths {
namespace {

namespace fs = std::filesystem;

TEST(Containment, ComparesWholePiecesAsWritten) {
  struct Case {
    const char* path;
    const char* dir;
    bool same_or_below;
    bool strictly_below;
  };
  // In "/a/b" against "/a/c/..", the directory normalises to "/a", so the path is strictly below
  // it. "/.." normalises to "/", so it equals "/" and is not strictly below it.
  const Case cases[] = {
      {"/a/b/c", "/a/b", true, true},  {"/a/b", "/a/b", true, false},     {"/a/bc", "/a/b", false, false},
      {"/a", "/a/b", false, false},    {"/a/b/", "/a/b", true, false},    {"/a/b", "/a/b/", true, false},
      {"/a/b/c", "/a/b/", true, true}, {"/a//b/./c", "/a/b", true, true}, {"/a/b/../c", "/a/b", false, false},
      {"/a/b/..", "/a", true, false},  {"/x/../a/b", "/a", true, true},   {"/a/b", "/a/c/..", true, true},
      {"/", "/", true, false},         {"/a", "/", true, true},           {"/..", "/", true, false},
      {"a/b", "/a", false, false},     {"/a/b", "a", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("path {} dir {}", c.path, c.dir));
    EXPECT_EQ(lexically_within(c.path, c.dir), c.same_or_below);
    EXPECT_EQ(lexically_within(c.path, c.dir, Within::strictly_below), c.strictly_below);
  }
}

// On texts already normal, the text form answers as the lexical one does.
TEST(Containment, NormalTextsCompareAsTheirPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a/b"}, {"/a/b", "/a/b"}, {"/a/bc", "/a/b"}, {"/a", "/a/b"},
      {"/", "/"},         {"/a", "/"},      {"/a b/c", "/a b"}, {"/a b2", "/a b"},
  };
  for (const auto& [path, dir] : cases) {
    SCOPED_TRACE(fmt::format("path {} dir {}", path, dir));
    EXPECT_EQ(normal_within(path, dir), lexically_within(path, dir));
  }
  EXPECT_FALSE(normal_within("/a", ""));
}

TEST(Containment, LexicalLooksAtNoLinkAndResolvedFollowsThem) {
  // "link" points to "real", and "real/out" points to "other". A path through link therefore
  // resolves into real, and a path through real/out leaves real for other.
  test_support::TempDir temp("vesk-containment");
  const fs::path root = temp.path();
  fs::create_directories(root / "real/inner");
  fs::create_directories(root / "other");
  fs::create_directory_symlink(root / "real", root / "link");
  fs::create_directory_symlink(root / "other", root / "real/out");

  struct Case {
    fs::path path;
    fs::path dir;
    bool lexical;
    bool resolved;
  };
  // Missing tails stay as written after their existing prefix is resolved, so "link/missing" lands
  // under real and "real/out/missing/deeper" lands under other.
  const Case cases[] = {
      {root / "link/inner", root / "real", false, true},
      {root / "real/inner", root / "link", false, true},
      {root / "link", root / "real", false, true},
      {root / "real/out/file", root / "real", true, false},
      {root / "real/out/missing/deeper", root / "other", false, true},
      {root / "link/missing", root / "real", false, true},
      {root / "real/inner/../../other", root / "real", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("path {} dir {}", c.path.string(), c.dir.string()));
    EXPECT_EQ(lexically_within(c.path, c.dir), c.lexical);
    EXPECT_EQ(resolved_within(c.path, c.dir), c.resolved);
  }
  // "link" resolves to "real" itself, so it is within real only when the directory itself counts.
  EXPECT_FALSE(resolved_within(root / "link", root / "real", Within::strictly_below));
  EXPECT_TRUE(resolved_within(root / "link/inner", root / "real", Within::strictly_below));
}

}  // namespace
}  // namespace vesk::paths
