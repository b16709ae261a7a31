/*
 * Checks the exact text of each AuthError alternative, including a Store error that nests a
 * StoreError. Also checks that AuthHeaders keeps the bearer pair first and the later pairs in the
 * order they were added.
 */
#include "auth-api/auth_error.hpp"

#include <gtest/gtest.h>

#include "auth-api/auth_headers.hpp"

namespace vesk::auth_api {
namespace {

TEST(AuthError, DisplaysEachVariant) {
  struct Case {
    AuthError error;
    std::string text;
  };
  // One case per alternative, so adding an alternative without a case here leaves its text
  // unchecked.
  const Case cases[] = {
      {{AuthError::NotConfigured{"OPENAI_API_KEY"}}, "no credential configured for `OPENAI_API_KEY`"},
      {{AuthError::RefreshFailed{"offline"}}, "the stored credential expired and could not be refreshed: offline"},
      {{AuthError::Cancelled{}}, "the login flow was cancelled"},
      {{AuthError::Rejected{"denied"}}, "the provider rejected the credential: denied"},
      {{AuthError::Store{{StoreError::Shadowed{"KEY", "env"}}}},
       "credential storage failed: `KEY` is shadowed by read-only source `env` and cannot be written"},
      {{AuthError::Other{"plain words"}}, "plain words"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(AuthHeaders, BearerThenAddedPairsKeepTheirOrder) {
  // An empty token still gives "Bearer " with its trailing space: bearer() always adds the prefix.
  AuthHeaders h = AuthHeaders::bearer("").with("x-a", "1").with("x-b", "2");
  ASSERT_EQ(h.pairs.size(), 3u);
  EXPECT_EQ(h.pairs[0], (std::pair<std::string, std::string>{"authorization", "Bearer "}));
  EXPECT_EQ(h.pairs[1].first, "x-a");
  EXPECT_EQ(h.pairs[2].first, "x-b");
}

}  // namespace
}  // namespace vesk::auth_api
