/*
 * Checks the user-facing text of every ProviderError kind, that the fmt formatter gives the same
 * text as message(), and the debug forms of stream chunks and stream items.
 */
#include "provider-api/provider_error.hpp"

#include <gtest/gtest.h>

#include "provider-api/stream_chunk.hpp"

namespace vesk::provider_api {
namespace {

TEST(ProviderError, DisplaysEachKindWithItsPrefix) {
  struct Case {
    ProviderError error;
    std::string text;
  };
  // One case per factory, with RateLimited both with and without a wait; Cancelled and RateLimited
  // carry no text of their own.
  const Case cases[] = {
      {ProviderError::unauthorized("bad key"), "authentication failed: bad key"},
      {ProviderError::rate_limited(std::nullopt), "rate limited"},
      {ProviderError::rate_limited(1500), "rate limited (retry after 1500ms)"},
      {ProviderError::transient("reset"), "transient provider failure: reset"},
      {ProviderError::invalid_request("no"), "invalid request: no"},
      {ProviderError::not_entitled("region"), "account not entitled: region"},
      {ProviderError::unknown_model("gpt-x"), "unknown model `gpt-x`"},
      {ProviderError::protocol("junk"), "malformed provider response: junk"},
      {ProviderError::cancelled(), "cancelled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // The formatter copies message() as it is, so the two must agree for every kind.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(ProviderError, ShowsWhoAnsweredAfterTheKindsText) {
  ProviderError error = ProviderError::unknown_model("m1");
  // Set directly because no factory takes it; message() appends it after a single space.
  error.answered = "at http://h/chat/completions (the server answered 404)";
  EXPECT_EQ(error.message(), "unknown model `m1` at http://h/chat/completions (the server answered 404)");
  EXPECT_EQ(fmt::format("{}", error), error.message());
}

TEST(StreamChunk, DebugFormsNameTheVariant) {
  EXPECT_EQ(debug_form(StreamChunk(StreamChunk::TextDelta{"Hi"})), "TextDelta(\"Hi\")");
  EXPECT_EQ(debug_form(StreamChunk(StreamChunk::ToolCallStart{protocol::ToolCallId("c1"), "bash"})),
            "ToolCallStart { id: \"c1\", name: \"bash\" }");
  EXPECT_EQ(debug_form(StreamChunk(StreamChunk::HostedToolUse{"web_search", std::nullopt})),
            "HostedToolUse { name: \"web_search\", query: None }");
  // An error item shows the kind's name and the quoted text; a Done chunk inside Ok shows its stop
  // reason's own debug form.
  EXPECT_EQ(debug_form(StreamItem(std::unexpected(ProviderError::transient("x")))), "Err(Transient(\"x\"))");
  EXPECT_EQ(debug_form(StreamItem(StreamChunk::Done{protocol::StopReason::ToolUse})), "Ok(Done(ToolUse))");
}

}  // namespace
}  // namespace vesk::provider_api
