/*
 * Checks the kind, message and debug form of every PathError alternative, both directly and
 * through the "{}" and "{:?}" format specs. It then pins the quote_bytes escaping rules on valid,
 * control and malformed byte sequences.
 */
#include "paths/path_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vesk::paths {
namespace {

TEST(PathError, MessagesAndDebugFormsOfEveryVariant) {
  struct Case {
    PathError error;
    PathErrorKind kind;
    const char* message;
    const char* debug;
  };
  // In the last row the message keeps the quote and newline raw, while the debug form escapes
  // them.
  const Case cases[] = {
      {{PathError::NotUtf8{"/tmp/\xFFx"}}, PathErrorKind::NotUtf8,
       R"(path is not valid UTF-8: "/tmp/\xFFx")", R"(NotUtf8("/tmp/\xFFx"))"},
      {{PathError::NotAbsolute{"tmp"}}, PathErrorKind::NotAbsolute, "expected an absolute path, got tmp",
       R"(NotAbsolute("tmp"))"},
      {{PathError::NotAbsolute{""}}, PathErrorKind::NotAbsolute, "expected an absolute path, got ",
       R"(NotAbsolute(""))"},
      {{PathError::NotRelative{"/etc"}}, PathErrorKind::NotRelative, "expected a relative path, got /etc",
       R"(NotRelative("/etc"))"},
      {{PathError::NotContained{"/w", "/x"}}, PathErrorKind::NotContained, "/x is not contained under /w",
       R"(NotContained { root: "/w", child: "/x" })"},
      {{PathError::NotAbsolute{"a\"b\n"}}, PathErrorKind::NotAbsolute,
       "expected an absolute path, got a\"b\n", R"(NotAbsolute("a\"b\n"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
}

TEST(PathError, QuotedBytesEscapeCharactersAndShowBadBytesInUpperHex) {
  struct Case {
    std::string bytes;
    const char* quoted;
  };
  const Case cases[] = {
      {"/tmp/\xFFx", R"("/tmp/\xFFx")"},
      {"", R"("")"},
      {"a\\b'c\"d", R"("a\\b\'c\"d")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("\x00\x1b\x7f", 3), R"("\u{0}\u{1b}\u{7f}")"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},   // printable characters as they are
      {"\xC2\x85\xE2\x80\xAE", R"("\u{85}\u{202e}")"},                // C1 control, bidi override
      {"\xC3(", R"("\xC3(")"},                                          // truncated sequence
      {"\xE2\x82", R"("\xE2\x82")"},                                    // cut at the end
      {"\xC0\xAF", R"("\xC0\xAF")"},                                    // overlong "/"
      {"\xED\xA0\x80", R"("\xED\xA0\x80")"},                            // surrogate
      {"\xF4\x90\x80\x80", R"("\xF4\x90\x80\x80")"},                    // above U+10FFFF
      {"\x80\xBFok\xFE", R"("\x80\xBFok\xFE")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_bytes(c.bytes), c.quoted);
  }
}

// debug_text leaves a single quote alone, whereas the byte quoting used for NotUtf8 escapes it.
TEST(PathError, DebugTextsKeepSingleQuotesButNotUtf8BytesEscapeThem) {
  EXPECT_EQ(PathError{PathError::NotAbsolute{"it's"}}.debug(), R"(NotAbsolute("it's"))");
  EXPECT_EQ(PathError{PathError::NotUtf8{"it's\xFF"}}.debug(), R"(NotUtf8("it\'s\xFF"))");
}

}  // namespace
}  // namespace vesk::paths
