/*
 * Tests the two ways text becomes a ReasoningEffort. parse_reasoning_effort is lenient: it trims
 * white space, lowers ASCII letters, accepts "x-high", and names the cleaned text when it refuses.
 * JSON is strict and accepts only the six exact words. The fmt formatter is also checked to print
 * the bare word.
 */
#include "protocol/reasoning.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace vesk::protocol {
namespace {

namespace json = support::json;

TEST(ReasoningEffort, ParseTrimsLowersAndNamesTheCleanedText) {
  struct Case {
    const char* text;
    // For refused cases, got holds the text after trimming and lowering, as the message should
    // quote it.
    std::optional<ReasoningEffort> effort;  // none: refused with `got` naming...
    const char* got = "";
  };
  const Case cases[] = {
      {" HIGH\t", ReasoningEffort::high},
      {"X-High", ReasoningEffort::xhigh},
      {"xhigh", ReasoningEffort::xhigh},
      {"x-high", ReasoningEffort::xhigh},
      {"low", ReasoningEffort::low},
      {"Medium", ReasoningEffort::medium},
      {"MAX", ReasoningEffort::max},
      {"\n ultra \r", ReasoningEffort::ultra},
      // Unicode white space is trimmed too: no-break space, ideographic space, line separator.
      {"\xC2\xA0low\xE3\x80\x80", ReasoningEffort::low},
      {"\xE2\x80\xA8max\xC2\x85", ReasoningEffort::max},
      {"x_high", std::nullopt, "x_high"},
      {"extra-high", std::nullopt, "extra-high"},
      {"", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"  Turbo  ", std::nullopt, "turbo"},
      {"x high", std::nullopt, "x high"},
      // A non-ASCII capital is not lowered (İ is U+0130), so the word fails.
      {"h\xC4\xB0gh", std::nullopt, "h\xC4\xB0gh"},
      {"ＨＩＧＨ", std::nullopt, "ＨＩＧＨ"},
  };
  // Successes check the enum value. Refusals check the whole message with got substituted.
  for (const auto& c : cases) {
    auto r = parse_reasoning_effort(c.text);
    if (c.effort) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.effort) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(),
                fmt::format("reasoning effort must be one of low, medium, high, xhigh, max, ultra; got `{}`", c.got));
    }
  }
  // Empty input still yields a message, ending in an empty pair of backticks.
  EXPECT_TRUE(parse_reasoning_effort("").error().ends_with("``"));
}

TEST(ReasoningEffort, JsonHoldsExactlyTheSixWords) {
  const std::pair<ReasoningEffort, const char*> words[] = {
      {ReasoningEffort::low, "low"},   {ReasoningEffort::medium, "medium"}, {ReasoningEffort::high, "high"},
      {ReasoningEffort::xhigh, "xhigh"}, {ReasoningEffort::max, "max"},     {ReasoningEffort::ultra, "ultra"},
  };
  for (const auto& [effort, word] : words) {
    std::string text = json::to_text(effort);
    EXPECT_EQ(text, fmt::format("\"{}\"", word));
    EXPECT_EQ(json::read_text<ReasoningEffort>(text).value(), effort);
    EXPECT_EQ(fmt::format("{}", effort), word);
  }
  // The formatter's parse skips any spec without using it, so the width of 10 adds no padding.
  EXPECT_EQ(fmt::format("{:>10}", ReasoningEffort::xhigh), "xhigh");

  const char* expected = ", expected one of `low`, `medium`, `high`, `xhigh`, `max`, `ultra`";
  struct Case {
    const char* text;
    std::string message;
  };
  // JSON refuses forms the lenient parser would accept: a capital letter, a leading space, the
  // "x-high" alias, and the enum's integer index.
  const Case refused[] = {
      {R"("High")", std::string("unknown variant `High`") + expected},
      {R"(" high")", std::string("unknown variant ` high`") + expected},
      {R"("x-high")", std::string("unknown variant `x-high`") + expected},
      {"2", "invalid type: integer `2`, expected enum ReasoningEffort"},
  };
  for (const auto& c : refused) {
    auto r = json::read_text<ReasoningEffort>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace vesk::protocol
