/*
 * Tests that match_word accepts only the exact underscore words and that config_word reads back to
 * the same member. Also checks the three list forms, the hyphenated words and the strictness
 * order.
 */
#include "config-types/vocabulary.hpp"

#include <gtest/gtest.h>

namespace vesk::config_types {
namespace {

TEST(Vocabulary, WordsMatchExactlyAndListTheAcceptedOnes) {
  EXPECT_EQ(match_word<ApprovalPolicy>("on_failure"), ApprovalPolicy::on_failure);
  EXPECT_EQ(match_word<ApprovalPolicy>("auto"), ApprovalPolicy::auto_);
  // The hyphenated form is refused in files, and the message lists every accepted word in
  // declaration order.
  EXPECT_EQ(match_word<ApprovalPolicy>("on-request").error(),
            "unknown variant `on-request`, expected one of `on_request`, `accept_edits`, `auto`, "
            "`on_failure`, `never`");
  EXPECT_EQ(match_word<SandboxMode>(" read_only").error(),
            "unknown variant ` read_only`, expected one of `workspace_write`, `read_only`, "
            "`danger_full_access`");
  // Only the first 30 characters are compared, enough to show that the upper-case text is refused
  // and echoed as written.
  EXPECT_EQ(match_word<SandboxMode>("READ_ONLY").error().substr(0, 30), "unknown variant `READ_ONLY`, e");
  // "priority" is an extra accepted word for fast. config_word writes "fast", so reading back
  // never yields "priority".
  EXPECT_EQ(match_word<ServiceTier>("priority"), ServiceTier::fast);
  EXPECT_EQ(match_word<ServiceTier>("fast"), ServiceTier::fast);
  EXPECT_EQ(match_word<ServiceTier>("slow").error(),
            "unknown variant `slow`, expected one of `fast`, `priority`, `flex`");
  EXPECT_EQ(match_word<PromptCacheTtl>("1h"), PromptCacheTtl::one_hour);
  EXPECT_EQ(match_word<PromptCacheTtl>("60m").error(),
            "unknown variant `60m`, expected one of `off`, `5m`, `1h`");
  // An empty text is refused like any other and appears as empty backticks.
  EXPECT_EQ(match_word<WebSearchMode>("").error(),
            "unknown variant ``, expected one of `disabled`, `cached`, `indexed`, `live`");
  EXPECT_EQ(match_word<SearchContextSize>("HIGH").error(),
            "unknown variant `HIGH`, expected one of `low`, `medium`, `high`");
  EXPECT_EQ(match_word<WireFormat>("messages"), WireFormat::messages);
}

TEST(Vocabulary, WrittenWordsReadBackToTheSameMember) {
  EXPECT_EQ(config_word(ServiceTier::fast), "fast");
  EXPECT_EQ(config_word(PromptCacheTtl::five_minutes), "5m");
  // The loop bounds equal the member counts, 5 here and 4 below, so a member added to either enum
  // goes untested until the bound grows.
  for (int i = 0; i < 5; ++i) {
    auto p = static_cast<ApprovalPolicy>(i);
    EXPECT_EQ(match_word<ApprovalPolicy>(config_word(p)), p);
  }
  for (int i = 0; i < 4; ++i) {
    auto m = static_cast<WebSearchMode>(i);
    EXPECT_EQ(match_word<WebSearchMode>(config_word(m)), m);
  }
}

TEST(Vocabulary, KeyListsHaveThreeForms) {
  const std::string_view one[] = {"disabled"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(expected_list(one), "`disabled`");
  EXPECT_EQ(expected_list(two), "`a` or `b`");
  EXPECT_EQ(expected_list(three), "one of `a`, `b`, `c`");
}

TEST(Vocabulary, HyphenatedFormsAndStrictness) {
  EXPECT_EQ(hyphenated_word(ApprovalPolicy::accept_edits), "accept-edits");
  EXPECT_EQ(hyphenated_word(SandboxMode::danger_full_access), "danger-full-access");
  // Only the order is checked, not the values 0, 1 and 2.
  EXPECT_LT(strictness(SandboxMode::read_only), strictness(SandboxMode::workspace_write));
  EXPECT_LT(strictness(SandboxMode::workspace_write), strictness(SandboxMode::danger_full_access));
}

}  // namespace
}  // namespace vesk::config_types
