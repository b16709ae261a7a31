/*
 * Checks the shared path routines: lexical resolution and its confinement messages, NUL refusal,
 * display forms, and UTF-8-safe capping. The approval verdicts and really_inside run against real
 * temporary directories laced with symbolic links.
 */
#include "tools/file_paths.hpp"

#include <gtest/gtest.h>

#include "tools/test_dir.hpp"

namespace vesk::tools::files {
namespace {

using testing::TestDir;
using tool::ApprovalRequirement;

// The returned value is dereferenced without a check, so only absolute literals may be passed in.
paths::AbsPath abs(std::string_view text) { return *paths::AbsPath::from_bytes(text); }

TEST(ResolveIn, NormalisesLexically) {
  struct Case {
    const char* path;
    bool confine;
    const char* resolved;
  };
  // Without confinement "../x" resolves above the root to "/x", and an empty text gives the root
  // itself.
  const Case cases[] = {
      {"a/../b", true, "/w/b"},
      {"./a//b/", true, "/w/a/b"},
      {"", true, "/w"},
      {"../x", false, "/x"},
      {"/etc/hosts", false, "/etc/hosts"},
      {"/w/./src/../a", true, "/w/a"},
      {"/..", false, "/.."},
      {"/../..", false, "/"},
      {"/w", true, "/w"},
  };
  for (const Case& c : cases) {
    auto out = resolve_in(abs("/w"), c.path, c.confine);
    ASSERT_TRUE(out) << c.path << ": " << out.error();
    EXPECT_EQ(out->str(), c.resolved) << c.path;
  }
}

TEST(ResolveIn, ConfinementDeniesWhatLeavesTheRoot) {
  struct Case {
    const char* path;
    const char* text;
  };
  // message() prefixes the kind, so the expected texts start with "denied: ".
  const Case cases[] = {
      {"../x", "denied: ../x resolves outside the workspace root /w"},
      {"/w/../w2", "denied: /w/../w2 resolves outside the workspace root /w"},
      {"/w2/a", "denied: /w2/a resolves outside the workspace root /w"},
      {"/etc/hosts", "denied: /etc/hosts resolves outside the workspace root /w"},
      {"a/../../b", "denied: a/../../b resolves outside the workspace root /w"},
  };
  for (const Case& c : cases) {
    auto out = resolve_in(abs("/w"), c.path, true);
    ASSERT_FALSE(out) << c.path;
    EXPECT_TRUE(out.error().is<tool::ToolError::Denied>());
    EXPECT_EQ(out.error().message(), c.text);
  }
}

TEST(ResolveIn, RefusesNulBytes) {
  // The explicit length keeps the NUL inside the view; a plain literal would end at it.
  auto out = resolve_in(abs("/w"), std::string_view("a\0b", 3), false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().custom_kind(), "bad_path");
}

TEST(Display, RelativeInsideAbsoluteOutside) {
  EXPECT_EQ(display(abs("/w"), abs("/w")), ".");
  EXPECT_EQ(display(abs("/w"), abs("/w/src/a.txt")), "src/a.txt");
  EXPECT_EQ(display(abs("/w"), abs("/tmp/x")), "/tmp/x");
  EXPECT_EQ(display(abs("/w"), abs("/w2/x")), "/w2/x");
}

TEST(WriteApproval, ProtectedNeedsPersonInsideIsAutoOtherwisePolicy) {
  TestDir dir;
  TestDir outside;
  dir.mkdir("src");
  dir.mkdir(".git/hooks");
  // A link pointing wholly outside the workspace, for which the approval check must follow it.
  dir.symlink(outside.str(), "out");
  dir.symlink(".git/hooks", "hooks");
  // Its target does not exist, yet the name it points through still lies in .git.
  dir.symlink(".git/hooks/pre-commit", "dangling");
  dir.symlink(dir.at("src"), "abs_src");
  dir.symlink(outside.at("x"), "abs_dangling_out");
  // A relative link that leaves through ".." to the other directory's name, so the check cannot
  // rely on absolute link texts alone.
  dir.symlink("../" + std::filesystem::path(outside.str()).filename().string(), "up");
  struct Case {
    std::string path;
    ApprovalRequirement expected;
  };
  // Protected names match whole components only, which is why ".gitignore" and ".github/x" below
  // stay AutoAllowed.
  const Case cases[] = {
      {".git/config", ApprovalRequirement::NeedsPerson},
      {"a/.agents/x", ApprovalRequirement::NeedsPerson},
      {".vesk/config.toml", ApprovalRequirement::NeedsPerson},
      {"sub/.git/config", ApprovalRequirement::NeedsPerson},
      {".git", ApprovalRequirement::NeedsPerson},
      {"hooks/pre-commit", ApprovalRequirement::NeedsPerson},  // a link into .git
      {"dangling", ApprovalRequirement::NeedsPerson},          // a dangling link into .git
      {"src/new/dir/file.txt", ApprovalRequirement::AutoAllowed},
      {"src/a.txt", ApprovalRequirement::AutoAllowed},
      {dir.at("src/a.txt"), ApprovalRequirement::AutoAllowed},
      {"abs_src/a.txt", ApprovalRequirement::AutoAllowed},  // an absolute link back inside
      {".gitignore", ApprovalRequirement::AutoAllowed},
      {".github/x", ApprovalRequirement::AutoAllowed},
      {"out/file.txt", ApprovalRequirement::ByPolicy},
      {"abs_dangling_out", ApprovalRequirement::ByPolicy},
      {"up/file.txt", ApprovalRequirement::ByPolicy},
      {"../x", ApprovalRequirement::ByPolicy},
      {"/etc/hosts", ApprovalRequirement::ByPolicy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_approval(dir.abs(), c.path), c.expected) << c.path;
  }
  // realpath fails on a missing root, which falls back to ByPolicy rather than failing.
  EXPECT_EQ(write_approval(abs("/nonexistent/root/for/sure"), "a.txt"), ApprovalRequirement::ByPolicy);
}

TEST(WriteApproval, OfSeveralPathsTakesTheStrictest) {
  TestDir dir;
  const std::vector<std::string> inside{"a.txt", "b/c.txt"};
  const std::vector<std::string> one_out{"a.txt", "../x"};
  const std::vector<std::string> one_protected{"../x", ".git/config"};
  EXPECT_EQ(write_approval_all(dir.abs(), inside), ApprovalRequirement::AutoAllowed);
  EXPECT_EQ(write_approval_all(dir.abs(), one_out), ApprovalRequirement::ByPolicy);
  EXPECT_EQ(write_approval_all(dir.abs(), one_protected), ApprovalRequirement::NeedsPerson);
  // An empty list is ByPolicy, not vacuously AutoAllowed.
  EXPECT_EQ(write_approval_all(dir.abs(), {}), ApprovalRequirement::ByPolicy);
}

TEST(ReallyInside, FollowsTheNearestExistingAncestor) {
  TestDir dir;
  TestDir outside;
  dir.mkdir("src");
  dir.symlink(outside.str(), "out");
  // None of new/dir/file.txt exists, so src decides the answer.
  EXPECT_TRUE(really_inside(dir.abs(), abs(dir.at("src/new/dir/file.txt"))));
  EXPECT_TRUE(really_inside(dir.abs(), dir.abs()));
  // The nearest existing ancestor is the link out, whose real place lies outside.
  EXPECT_FALSE(really_inside(dir.abs(), abs(dir.at("out/new.txt"))));
  EXPECT_FALSE(really_inside(dir.abs(), abs("/etc/hosts")));
}

TEST(Cap, CutsAtACharacterBoundary) {
  // Exactly kCapBytes bytes is still within the cap, so nothing is cut and no note is added.
  const std::string exact(kCapBytes, 'a');
  auto same = cap(exact, "note");
  EXPECT_FALSE(same.truncated);
  EXPECT_EQ(same.text, exact);

  // Byte 65536 (0-based 65535..65537 hold "€") sits inside a three-byte character.
  std::string text(kCapBytes - 1, 'a');
  text += "\u20ac";
  ASSERT_EQ(text.size(), kCapBytes + 2);
  auto cut = cap(text, "diff truncated");
  EXPECT_TRUE(cut.truncated);
  // The cut falls back to 65535, dropping all three bytes of "€".
  EXPECT_EQ(cut.text, std::string(kCapBytes - 1, 'a') + "\n\u2026 diff truncated");

  // ASCII has no continuation bytes, so the cut stays at exactly kCapBytes.
  auto over = cap(std::string(kCapBytes + 1, 'b'), "output truncated");
  EXPECT_EQ(over.text, std::string(kCapBytes, 'b') + "\n\u2026 output truncated");
}

}  // namespace
}  // namespace vesk::tools::files
