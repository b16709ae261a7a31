/*
 * Table-driven gtest cases that fix how AbsPath and RelPath are built, formatted, compared and
 * taken apart. Each table row runs under SCOPED_TRACE, so a failure names its input, and the abs
 * helper builds the AbsPath inputs. The strip_root cases keep ".." pieces, while the is_within and
 * normalized cases resolve them. Checking both on the same inputs means a change to one of them
 * shows up against the other.
 */
#include "paths/abs_path.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace vesk::paths {
namespace {

// Builds an input that the table expects to be accepted; a rejection is reported with its text as
// a non-fatal failure.
AbsPath abs(const char* text) {
  auto path = AbsPath::try_from(text);
  EXPECT_TRUE(path.has_value()) << text;
  return *path;
}

// Every row goes through all three constructors (string_view from_bytes, rvalue from_bytes and
// try_from), so they must agree on acceptance and on the error kind. An accepted text must come
// back byte for byte, "//", ".." and a trailing "/" included, and must format the same way.
TEST(AbsPath, AcceptsOnlyUtf8TextStartingWithASlashAndKeepsItUnchanged) {
  struct Case {
    std::string text;
    std::optional<PathErrorKind> error;
  };
  const Case cases[] = {
      {"/", std::nullopt},
      {"//x", std::nullopt},
      {"/a//b/../c/", std::nullopt},
      {"/caf\xC3\xA9", std::nullopt},
      {"", PathErrorKind::NotAbsolute},
      {".", PathErrorKind::NotAbsolute},
      {"a/b", PathErrorKind::NotAbsolute},
      {"tmp", PathErrorKind::NotAbsolute},
      {" /x", PathErrorKind::NotAbsolute},
      {"/tmp/\xFFx", PathErrorKind::NotUtf8},
      {"rel\xFF", PathErrorKind::NotUtf8},  // UTF-8 is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A separate copy is made because the moving overload consumes it, while c.text must stay
    // intact for the other calls and for the comparisons.
    std::string owned = c.text;
    const std::expected<AbsPath, PathError> results[] = {
        AbsPath::from_bytes(std::string_view(c.text)),
        AbsPath::from_bytes(std::move(owned)),
        AbsPath::try_from(c.text),
    };
    for (const auto& made : results) {
      if (!c.error) {
        // ASSERT_TRUE returns from the whole test when a valid text is rejected, so made-> is
        // never read on an error.
        ASSERT_TRUE(made.has_value()) << made.error().message();
        EXPECT_EQ(made->str(), c.text);
        EXPECT_EQ(fmt::format("{}", *made), c.text);
      } else {
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().kind(), *c.error);
      }
    }
  }
}

// Messages print the text as given, so the empty text gives a message ending in "got ". A NotUtf8
// error keeps the raw bytes, and only its message shows them quoted with the bad byte escaped.
TEST(AbsPath, ErrorsCarryTheTextAndQuoteBadBytes) {
  EXPECT_EQ(AbsPath::from_bytes("tmp").error().message(), "expected an absolute path, got tmp");
  EXPECT_EQ(AbsPath::from_bytes("").error().message(), "expected an absolute path, got ");
  const auto bad = AbsPath::from_bytes(std::string_view("/tmp/\xFFx"));
  EXPECT_EQ(bad.error(), (PathError{PathError::NotUtf8{"/tmp/\xFFx"}}));
  EXPECT_EQ(bad.error().message(), R"(path is not valid UTF-8: "/tmp/\xFFx")");
}

// Width and fill are parsed and dropped, so "/a" asked to pad to 10 still prints as "[/a]", and
// RelPath behaves the same way.
TEST(AbsPath, DisplayIgnoresWidthAndFill) {
  EXPECT_EQ(fmt::format("[{:>10}]", abs("/a")), "[/a]");
  EXPECT_EQ(fmt::format("[{:*<8}]", RelPath::try_from("b").value()), "[b]");
}

// Empty and "." pieces are skipped on both sides before comparing, so "/w/" strips to "" and "//w"
// works as the root of "/w/a". Leading and trailing empty and "." pieces of the rest are dropped,
// but inner ones stay: "/w//a/./b/" gives "a/./b". Pieces are compared case-sensitively.
TEST(AbsPath, StripRootGivesThePartBelowTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* rel;  // nullptr: NotContained
  };
  const Case cases[] = {
      {"/w", "/w/src/main.rs", "src/main.rs"},
      {"/w", "/w", ""},
      {"/w", "/w/", ""},
      {"/w/", "/w", ""},
      {"/w/", "/w/", ""},
      {"/w", "/w/.", ""},
      {"/w", "/w//a/./b/", "a/./b"},
      {"/w", "/w/./a//b/.", "a//b"},
      {"/w", "/w/../etc", "../etc"},
      {"/w/", "/w/a/", "a"},
      {"/w/./x", "/w/x/y", "y"},
      {"//w", "/w/a", "a"},
      {"/", "/", ""},
      {"/", "/etc/passwd", "etc/passwd"},
      {"/", "//etc", "etc"},
      {"/w", "/w/.hidden", ".hidden"},
      {"/w", "/w/..x", "..x"},
      {"/w", "/wx", nullptr},
      {"/w", "/x", nullptr},
      {"/a", "/A", nullptr},
      {"/a/b", "/a/bc", nullptr},
      {"/a/b", "/a", nullptr},
      {"/w/..", "/w", nullptr},  // ".." is a piece of its own, not resolved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("root {} path {}", c.root, c.path));
    const auto rel = abs(c.path).strip_root(abs(c.root));
    if (c.rel != nullptr) {
      ASSERT_TRUE(rel.has_value()) << rel.error().message();
      EXPECT_EQ(rel->str(), c.rel);
    } else {
      ASSERT_FALSE(rel.has_value());
      // The error must hold the root first and the path second, even though its message names the
      // path first.
      EXPECT_EQ(rel.error(), (PathError{PathError::NotContained{c.root, c.path}}));
      EXPECT_EQ(rel.error().message(), fmt::format("{} is not contained under {}", c.path, c.root));
    }
  }
}

TEST(AbsPath, NotContainedNamesThePathFirstAndTheRootSecond) {
  EXPECT_EQ(abs("/wx").strip_root(abs("/w")).error().message(), "/wx is not contained under /w");
}

// strip_root is for naming files; is_within decides whether a path is inside.
TEST(AbsPath, ContainmentResolvesDotDotWhereStripRootDoesNot) {
  struct Case {
    const char* root;
    const char* path;
    const char* stripped;  // nullptr: NotContained
    bool within;
  };
  // Some rows show the two checks disagree. "/w/../etc" strips to "../etc" yet is not within "/w".
  // "/x/../w/a" cannot be stripped, yet it normalises to "/w/a" and is within. "/../../x" is
  // within "/" because ".." never climbs above the root.
  const Case cases[] = {
      {"/w", "/w/../etc", "../etc", false},
      {"/w", "/w/a/../../etc/passwd", "a/../../etc/passwd", false},
      {"/w", "/w/a/../b", "a/../b", true},
      {"/w", "/w/a/..", "a/..", true},
      {"/w", "/w/..", "..", false},
      {"/w", "/w", "", true},
      {"/w", "/w//./a/", "a", true},
      {"/w", "/wx", nullptr, false},
      {"/w", "/x/../w/a", nullptr, true},
      {"/w/sub/..", "/w/a", nullptr, true},
      {"/", "/../../x", "../../x", true},  // never above "/"
      {"/a/b", "/a/bc", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("root {} path {}", c.root, c.path));
    // Both checks run on the same pair, so each row pins the stripped text and the containment
    // answer side by side.
    const auto rel = abs(c.path).strip_root(abs(c.root));
    if (c.stripped != nullptr) {
      ASSERT_TRUE(rel.has_value());
      EXPECT_EQ(rel->str(), c.stripped);
    } else {
      EXPECT_FALSE(rel.has_value());
    }
    EXPECT_EQ(abs(c.path).is_within(abs(c.root)), c.within);
  }
}

// Trace of "/a//b/../c/": the pieces are a, b, "..", c; ".." removes b, and the trailing slash is
// dropped, giving "/a/c". "/a/b/../../.." stops at "/", and "..b" is an ordinary name.
TEST(AbsPath, NormalizedDropsEmptyAndDotPiecesAndResolvesDotDotLexically) {
  struct Case {
    const char* path;
    const char* normal;
  };
  const Case cases[] = {
      {"/", "/"},          {"//", "/"},          {"/a//b/../c/", "/a/c"}, {"/./a/.", "/a"},
      {"/..", "/"},        {"/../../x", "/x"},   {"/a/b/../../..", "/"},  {"/a/..b/c", "/a/..b/c"},
      {"/w/../etc", "/etc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(abs(c.path).normalized().str(), c.normal) << c.path;
  }
}

// Exactly one slash separates the parts, so "/w/" joined with "a" is "/w/a". An empty RelPath
// leaves the path unchanged. The string overload refuses "/etc" instead of letting it replace the
// path.
TEST(AbsPath, JoinParentAndFileName) {
  EXPECT_EQ(abs("/w").join(RelPath::try_from("src/a.rs").value()).str(), "/w/src/a.rs");
  EXPECT_EQ(abs("/w/").join(RelPath::try_from("a").value()).str(), "/w/a");
  EXPECT_EQ(abs("/w").join(RelPath()).str(), "/w");
  EXPECT_EQ(abs("/").join("etc").value().str(), "/etc");
  EXPECT_EQ(abs("/w").join("/etc").error(), (PathError{PathError::NotRelative{"/etc"}}));
  EXPECT_EQ(abs("/w").join(std::string_view("\xFF")).error().kind(), PathErrorKind::NotUtf8);

  struct Case {
    const char* path;
    const char* parent;  // nullptr: none
    const char* name;    // nullptr: none
  };
  // "/a/.." has the parent "/a" because parent only drops the last piece lexically, but it has no
  // file name because that piece is "..". In "/a//b/./" the trailing "/" and "." are ignored,
  // giving the parent "/a" and the name "b".
  const Case cases[] = {
      {"/", nullptr, nullptr},       {"/a", "/", "a"},          {"/a/b", "/a", "b"},
      {"/a/b/", "/a", "b"},          {"/a//b/./", "/a", "b"},   {"//x", "/", "x"},
      {"/a/./b", "/a", "b"},         {"/a/..", "/a", nullptr},  {"/a/b.txt", "/a", "b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The path is kept in a named const because file_name is deleted on rvalues and returns a view
    // into this text, which must outlive the checks.
    const AbsPath path = abs(c.path);
    const auto parent = path.parent();
    const auto name = path.file_name();
    EXPECT_EQ(parent.has_value(), c.parent != nullptr);
    if (parent && c.parent) {
      EXPECT_EQ(parent->str(), c.parent);
    }
    EXPECT_EQ(name.has_value(), c.name != nullptr);
    if (name && c.name) {
      EXPECT_EQ(*name, c.name);
    }
  }
}

// Equality, ordering and hashing go by the exact text, so "/a" and "/a/" differ. The set keeps one
// "/a" and orders it before "/b", and the empty RelPath is hashable too.
TEST(AbsPath, ComparesHashesAndOrdersByText) {
  EXPECT_EQ(abs("/a"), abs("/a"));
  EXPECT_NE(abs("/a"), abs("/a/"));  // texts are kept as written
  EXPECT_LT(abs("/a"), abs("/b"));
  const std::set<AbsPath> ordered{abs("/b"), abs("/a"), abs("/a")};
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered.begin()->str(), "/a");
  const std::unordered_set<AbsPath> hashed{abs("/x"), abs("/x"), abs("/y")};
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_EQ(std::unordered_set<RelPath>{RelPath()}.size(), 1u);
}

// Empty text (the root itself), "../x" and "./" are accepted; only a leading "/" or invalid UTF-8
// is refused.
TEST(RelPath, AcceptsUtf8TextNotStartingWithASlash) {
  struct Case {
    std::string text;
    std::optional<PathErrorKind> error;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"a/b", std::nullopt},
      {"../x", std::nullopt},
      {"./", std::nullopt},
      {"/", PathErrorKind::NotRelative},
      {"/a", PathErrorKind::NotRelative},
      {"a\xFF", PathErrorKind::NotUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string owned = c.text;
    for (const auto& made : {RelPath::from_bytes(std::string_view(c.text)),
                             RelPath::from_bytes(std::move(owned)), RelPath::try_from(c.text)}) {
      if (!c.error) {
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(made->str(), c.text);
        EXPECT_EQ(fmt::format("{}", *made), c.text);
      } else {
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().kind(), *c.error);
      }
    }
  }
  EXPECT_EQ(RelPath::from_bytes("/a").error().message(), "expected a relative path, got /a");
  EXPECT_TRUE(RelPath().empty());
}

// A slash is inserted only when the left text does not already end in one; an empty side yields
// the other side unchanged.
TEST(RelPath, JoinsWithOneSlash) {
  const auto rel = [](const char* t) { return RelPath::try_from(t).value(); };
  EXPECT_EQ(rel("a").join(rel("b")).str(), "a/b");
  EXPECT_EQ(rel("a/").join(rel("b")).str(), "a/b");
  EXPECT_EQ(rel("").join(rel("b")).str(), "b");
  EXPECT_EQ(rel("a").join(rel("")).str(), "a");
}

}  // namespace
}  // namespace vesk::paths
