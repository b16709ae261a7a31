/*
 * Tests for the beneath-root walk. Each test builds a fresh TestDir and drives open_beneath,
 * locate_beneath, real_target and beneath_failure with links that stay inside, leave, loop or
 * reach a protected directory. Each case checks the result kind: success, Escapes, Protected or an
 * Os errno. Tests that expect a refusal also check that files outside the root, or inside
 * protected directories, were neither changed nor created. The protected-directory table runs
 * locate_beneath and real_target on the same path, so the two must agree on where a path lands or
 * which directory refuses it.
 */
#include "tools/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tools/test_dir.hpp"

namespace vesk::tools::files {
namespace {

using testing::TestDir;

// Turns a path relative to the test directory into an AbsPath. The optional is dereferenced
// unchecked, so this relies on dir.at giving an absolute path.
paths::AbsPath at(const TestDir& dir, const std::string& rel) { return *paths::AbsPath::from_bytes(dir.at(rel)); }

// The outside directory's last component, so that "../" plus it forms a relative link that climbs
// above the root.
std::string outside_name(const TestDir& outside) { return std::filesystem::path(outside.str()).filename().string(); }

TEST(OpenBeneath, FollowsLinksThatStayInside) {
  TestDir dir;
  dir.write("real/a.txt", "old");
  dir.symlink("real", "rel_link");
  dir.symlink(dir.at("real"), "abs_link");
  dir.symlink("../real/a.txt", "sub/up_link");
  // Each path reaches real/a.txt by a different kind of link. One is a relative directory link,
  // one is an absolute link naming a place inside the root, and one sits under sub and climbs back
  // with ".." only as far as the root. Open and locate must both succeed and agree on the real
  // location.
  for (const char* rel : {"rel_link/a.txt", "abs_link/a.txt", "sub/up_link"}) {
    auto fd = open_beneath(dir.abs(), at(dir, rel), O_RDONLY);
    ASSERT_TRUE(fd) << rel << ": " << fd.error().message();
    auto target = locate_beneath(dir.abs(), at(dir, rel));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->relative, "real/a.txt") << rel;
  }
}

TEST(OpenBeneath, RefusesLinksThatLeave) {
  TestDir dir;
  TestDir outside;
  outside.write("secret.txt", "keep");
  dir.symlink(outside.str(), "abs_out");
  dir.symlink("../" + outside_name(outside), "rel_out");
  dir.symlink(outside.at("secret.txt"), "file_out");
  dir.symlink(outside.at("new.txt"), "dangling_out");
  dir.symlink("/proc/self/root", "magic");
  dir.symlink("loop_b", "loop_a");
  dir.symlink("loop_a", "loop_b");
  // O_CREAT, O_TRUNC and create_parents are all set, so any step that followed a link out would
  // truncate secret.txt or create new.txt or the directory new. The checks after the loop confirm
  // that none of these happened. The list also covers a dangling link whose target would be
  // created outside, and an absolute link to /proc/self/root.
  for (const char* rel : {"abs_out/secret.txt", "rel_out/secret.txt", "file_out", "dangling_out", "abs_out/new/x.txt",
                          "magic/etc/hostname"}) {
    auto fd = open_beneath(dir.abs(), at(dir, rel), O_WRONLY | O_CREAT | O_TRUNC, 0666, {.create_parents = true});
    ASSERT_FALSE(fd) << rel;
    EXPECT_TRUE(fd.error().escapes()) << rel << ": " << fd.error().message();
  }
  EXPECT_EQ(outside.read("secret.txt"), "keep");
  EXPECT_FALSE(outside.exists("new.txt"));
  EXPECT_FALSE(outside.exists("new"));

  // loop_a and loop_b point at each other and neither leaves the root. The walk therefore ends as
  // an Os failure with ELOOP, not as Escapes.
  auto looped = open_beneath(dir.abs(), at(dir, "loop_a"), O_RDONLY);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().error, ELOOP);
}

TEST(OpenBeneath, CreatesMissingParentsOnlyWhenAsked) {
  TestDir dir;
  // Without create_parents the missing directory "a" stops the walk with ENOENT. The call below,
  // with the option set, creates both a and b.
  auto refused = open_beneath(dir.abs(), at(dir, "a/b/c.txt"), O_WRONLY | O_CREAT, 0666);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, ENOENT);
  auto made = open_beneath(dir.abs(), at(dir, "a/b/c.txt"), O_WRONLY | O_CREAT, 0666, {.create_parents = true});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(dir.exists("a/b/c.txt"));
}

TEST(OpenBeneath, FinalLinkCanBeLocatedItself) {
  TestDir dir;
  TestDir outside;
  dir.symlink(outside.at("x"), "link");
  // With follow_final false the link itself is located, even though its target lies outside. Both
  // name and relative are "link", which is what a caller needs in order to replace or remove the
  // link.
  auto target = locate_beneath(dir.abs(), at(dir, "link"), {.follow_final = false});
  ASSERT_TRUE(target);
  EXPECT_EQ(target->name, "link");
  EXPECT_EQ(target->relative, "link");
}

TEST(OpenBeneath, PathsOutsideTheRootLexicallyEscape) {
  TestDir dir;
  // A path outside the root is Escapes, with no link involved at all.
  auto fd = open_beneath(dir.abs(), *paths::AbsPath::from_bytes("/etc/hostname"), O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().escapes());
}

// A path that names a protected directory was approved by a person who saw
// it; anywhere else the walk refuses to enter one, whatever leads it there.
TEST(OpenBeneath, EntersAProtectedDirectoryOnlyWhereThePathNamesIt) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> links;  // target, link
    std::string path;
    std::string landed;  // the real location, or the protected directory refused
    bool refused;
  };
  // Examples from the table. ".git/config" names .git directly, so it is allowed. "foo" leads to
  // .git by a link, so it is refused with where ".git". "alias/.git/config" lands in sub/.git,
  // which the path does not name at that place. ".git/link" names .git, but its link jumps to
  // .vesk. "src/back" ends in src, yet its target passes through .git. "sub/.git/out" names
  // sub/.git and leaves it for src/x, so it is allowed. ".github" is not a protected name.
  const Case cases[] = {
      {{}, ".git/config", ".git/config", false},
      {{}, "sub/.agents/new/x", "sub/.agents/new/x", false},
      {{{".git", "foo"}}, "foo/config", ".git", true},
      {{{".git", "foo"}}, "foo", ".git", true},
      {{{".vesk/config.toml", "file"}}, "file", ".vesk", true},
      {{{".agents", "b"}, {"b", "a"}}, "a/x", ".agents", true},
      {{{"sub", "alias"}}, "alias/.git/config", "sub/.git", true},
      {{{"../.vesk/config.toml", ".git/link"}}, ".git/link", ".vesk", true},
      {{{"../.git/../src", "src/back"}}, "src/back/x", ".git", true},
      {{{"../../src", "sub/.git/out"}}, "sub/.git/out/x", "src/x", false},
      {{{"src", ".github"}}, ".github/x", "src/x", false},
  };
  for (const Case& c : cases) {
    // A fresh directory per case, holding the protected files and sub/.agents. This gives each
    // case's links real targets and keeps one case's links from reaching the next.
    TestDir dir;
    for (const char* name : {".git/config", ".vesk/config.toml", ".agents/x", "sub/.git/config", "src/x"})
      dir.write(name, "keep");
    dir.mkdir("sub/.agents");
    for (const auto& [target, link] : c.links) dir.symlink(target, link);
    // create_parents lets "sub/.agents/new/x" be located through the missing directories new and
    // beyond.
    auto located = locate_beneath(dir.abs(), at(dir, c.path), {.create_parents = true});
    auto real = real_target(dir.abs(), c.path);
    if (c.refused) {
      ASSERT_FALSE(located) << c.path;
      EXPECT_TRUE(located.error().enters_protected()) << c.path << ": " << located.error().message();
      EXPECT_EQ(located.error().where, c.landed) << c.path;
      EXPECT_EQ(located.error().message(), "resolves into the protected path " + c.landed);
      ASSERT_FALSE(real) << c.path;
      EXPECT_EQ(real.error().where, c.landed) << c.path;
    } else {
      ASSERT_TRUE(located) << c.path << ": " << located.error().message();
      EXPECT_EQ(located->relative, c.landed) << c.path;
      EXPECT_EQ(real.value_or("?"), c.landed) << c.path;
    }
  }
}

// Missing directories are judged before they are made, and the ones a look
// ahead assumes are judged as if they were there.
TEST(OpenBeneath, MissingDirectoriesAreJudgedBeforeTheyAreMade) {
  TestDir dir;
  // Both links point at names that do not exist: "made" is to be created by the walk, and
  // "missing" is only assumed by real_target.
  dir.symlink("made", "lnk");
  dir.symlink("missing", "gone");
  // The walk would create made/.vesk through lnk. The walk refuses, and the check below confirms
  // that the directory was never created.
  auto created = open_beneath(dir.abs(), at(dir, "lnk/.vesk/x"), O_WRONLY | O_CREAT, 0666, {.create_parents = true});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().where, "made/.vesk");
  EXPECT_FALSE(dir.exists("made/.vesk"));
  // real_target assumes missing/deeper exists and still refuses at .git inside it. ".gitx" merely
  // shares a prefix with .git, so it is not protected.
  auto assumed = real_target(dir.abs(), "gone/deeper/.git/config");
  ASSERT_FALSE(assumed);
  EXPECT_EQ(assumed.error().where, "missing/deeper/.git");
  EXPECT_EQ(real_target(dir.abs(), "gone/.gitx/config").value_or("?"), "missing/.gitx/config");
}

TEST(RealTarget, AssumesMissingDirectories) {
  TestDir dir;
  dir.mkdir("src");
  dir.symlink("src", "s");
  // The link s resolves to src, and the missing new/dir components are taken as written. An empty
  // relative path is the root and yields "".
  EXPECT_EQ(real_target(dir.abs(), "s/new/dir/f.txt").value(), "src/new/dir/f.txt");
  EXPECT_EQ(real_target(dir.abs(), "").value(), "");
}

TEST(BeneathFailure, EscapeIsADenial) {
  auto root = *paths::AbsPath::from_bytes("/w");
  // Root "/w" shows where the root appears in the text. An escape is reported with path_text. Os
  // is reported as the kind, the display and the system text for the errno. Protected goes through
  // protected_denial.
  EXPECT_EQ(beneath_failure({BeneathError::Kind::Escapes, 0}, "out/x", root, "write_failed", "out/x").message(),
            "denied: out/x resolves outside the workspace root /w");
  EXPECT_EQ(beneath_failure({BeneathError::Kind::Os, EISDIR}, "d", root, "write_failed", "d").message(),
            "write_failed: d: Is a directory");
  EXPECT_EQ(beneath_failure({BeneathError::Kind::Protected, 0, "sub/.git"}, "foo/x", root, "write_failed", "foo/x")
                .message(),
            "denied: foo/x resolves into the protected path sub/.git");
}

}  // namespace
}  // namespace vesk::tools::files
