/*
 * Tests for how an Error is laid out as text and how other failures become Errors. A report is
 * "Error: " and the message, then, when there are causes, a blank line, "Caused by:" and each
 * cause indented four spaces. A single cause has no number, and several causes are numbered from
 * 0. `context` puts a new sentence on top of an existing chain. `with_context`, `lift` and
 * `to_error` bring I/O codes, optionals and component errors into the same chain.
 */
#include "cli/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "auth-api/auth_error.hpp"
#include "config/config_error.hpp"
#include "paths/path_error.hpp"
#include "support/atomic_file.hpp"

namespace vesk::cli {
namespace {

// One Error paired with the exact report text it must render, byte for byte.
struct ReportCase {
  Error error;
  std::string report;
};

TEST(ErrorReport, Layout) {
  std::vector<std::string> eleven;
  // Eleven causes make the index 10 two digits wide, so the expected text shows the indices
  // right-aligned: "    9: c9" and "   10: c10" put their colons in the same column.
  for (int i = 0; i < 11; ++i) eleven.push_back("c" + std::to_string(i));
  // A newline in the message is kept unindented, while continuation lines of a cause are indented
  // to sit under the cause's text ("       more" is seven spaces, the width of "    1: ").
  const std::vector<ReportCase> cases = {
      {Error("no prompt given; pass one as an argument or on stdin"),
       "Error: no prompt given; pass one as an argument or on stdin\n"},
      {Error("first\nsecond"), "Error: first\nsecond\n"},
      {Error("reading the current directory", {"No such file or directory (os error 2)"}),
       "Error: reading the current directory\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {Error("outer", {"one\ntwo"}), "Error: outer\n\nCaused by:\n    one\n    two\n"},
      {Error("outer", {"middle", "inner\nmore"}),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n       more\n"},
      {Error("outer", eleven),
       "Error: outer\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n"
       "    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
}

TEST(ErrorReport, OneLineJoinsTheChain) {
  EXPECT_EQ(Error("a").one_line(), "a");
  // one_line joins the message and every cause with ": ", and message() stays the top sentence
  // alone.
  EXPECT_EQ(Error("a", {"b", "c"}).one_line(), "a: b: c");
  EXPECT_EQ(Error("a", {"b", "c"}).message(), "a");
}

TEST(ErrorContext, SentenceGoesOnTopOfTheChain) {
  Error inner("failure", {"its cause"});
  // The old message moves into the causes ahead of the old causes, so the chain reads from
  // outermost to innermost.
  Error outer = std::move(inner).context("doing something");
  EXPECT_EQ(outer.message(), "doing something");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"failure", "its cause"}));
  EXPECT_EQ(outer.report(), "Error: doing something\n\nCaused by:\n    0: failure\n    1: its cause\n");
}

TEST(ErrorContext, IoFailureShowsTheSystemTextAndNumber) {
  // An I/O error code becomes a single cause holding the system's text followed by the number in
  // "(os error N)" form.
  std::expected<int, std::error_code> failed = std::unexpected(std::error_code(ENOENT, std::generic_category()));
  Result<int> result = context(failed, "reading the prompt from stdin");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().report(),
            "Error: reading the prompt from stdin\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(ErrorContext, SuccessPassesThroughAndTheSentenceIsMadeOnlyOnFailure) {
  // Counts calls of the sentence function, which proves that it runs only when the value is a
  // failure.
  int made = 0;
  auto sentence = [&made] {
    ++made;
    return std::string("writing x");
  };
  std::expected<int, std::error_code> ok = 7;
  auto passed = with_context(ok, sentence);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, 7);
  EXPECT_EQ(made, 0);

  std::expected<void, support::FileError> failed =
      std::unexpected(support::FileError{"could not write /x: Permission denied", {}});
  auto wrapped = with_context(failed, sentence);
  EXPECT_EQ(made, 1);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(), "writing x");
  EXPECT_EQ(wrapped.error().causes(), (std::vector<std::string>{"could not write /x: Permission denied"}));
}

TEST(ErrorContext, ComponentFailuresEnterUnchanged) {
  std::expected<void, paths::PathError> bad =
      std::unexpected(paths::PathError{paths::PathError::NotAbsolute{"tmp"}});
  // lift keeps the component's own message as the Error's message and adds no causes.
  auto lifted = lift(bad);
  ASSERT_FALSE(lifted.has_value());
  EXPECT_EQ(lifted.error().message(), "expected an absolute path, got tmp");
  EXPECT_TRUE(lifted.error().causes().empty());

  // A plain string context, here a flag name, goes in front of the component's message.
  auto wrapped = context(bad, "--memory-dir");
  EXPECT_EQ(wrapped.error().one_line(), "--memory-dir: expected an absolute path, got tmp");
}

TEST(ErrorContext, ComponentFailuresBringTheirOwnCauseAlong) {
  // A config read failure carries its I/O error as exactly one cause, whatever that cause's
  // wording is.
  const Error read = to_error(config::ConfigError::read("/h/config.toml", std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(read.causes().size(), 1u);
  EXPECT_EQ(read.report(), "Error: " + read.message() + "\n\nCaused by:\n    " + read.causes()[0] + "\n");

  const Error stored = to_error(auth_api::AuthError{
      auth_api::AuthError::Store{auth_api::StoreError{auth_api::StoreError::Backend{"disk full"}}}});
  EXPECT_EQ(stored.report(),
            "Error: credential storage failed: credential backend failure: disk full\n\nCaused by:\n"
            "    credential backend failure: disk full\n");
  EXPECT_TRUE(to_error(auth_api::AuthError{auth_api::AuthError::Cancelled{}}).causes().empty());
}

TEST(ErrorContext, AbsentValueBecomesAnErrorWithoutCauses) {
  // An empty optional gives an Error with no causes, so the report is the single "Error:" line,
  // and a present value passes through untouched.
  auto missing = context(std::optional<int>{}, "no home directory");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().report(), "Error: no home directory\n");
  EXPECT_EQ(*context(std::optional<int>{3}, "unused"), 3);
}

}  // namespace
}  // namespace vesk::cli
