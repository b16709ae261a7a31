/*
 * Decodes one multi-entry model listing and a set of malformed ones, then runs each entry through
 * to_model_info to pin its fallbacks. A missing or null display name falls back to the id, and a
 * missing context window falls back to context_length. Vision is set only for the lowercase
 * "image" modality.
 */
#include "wire/model_listing.hpp"

#include <gtest/gtest.h>

namespace vesk::wire {
namespace {

TEST(ModelListing, ConvertsListedModels) {
  auto listing = read_model_listing(
      R"({"object":"list","data":[{"id":"a"},)"
      R"({"id":"b","display_name":"Bee","context_window":8000,"context_length":4000,"max_output_tokens":100,)"
      R"("input_modalities":["text","image"]},)"
      R"({"id":"c","context_length":4000,"input_modalities":["IMAGE"]},)"
      R"({"id":"d","display_name":null,"context_window":null}]} )");
  ASSERT_TRUE(listing) << listing.error().to_string();
  ASSERT_EQ(listing->data.size(), 4u);
  auto a = to_model_info(listing->data[0]);
  EXPECT_EQ(a.display_name, "a");
  EXPECT_EQ(a.context_window, std::nullopt);
  EXPECT_TRUE(a.supports_tools);
  EXPECT_FALSE(a.supports_vision);
  EXPECT_TRUE(a.reasoning_efforts.empty());
  auto b = to_model_info(listing->data[1]);
  EXPECT_EQ(b.display_name, "Bee");
  EXPECT_EQ(b.context_window, 8000u);
  EXPECT_EQ(b.max_output_tokens, 100u);
  EXPECT_TRUE(b.supports_vision);
  // Entry c has no context_window, so its 4000 comes from context_length, and its "IMAGE" in
  // capitals leaves vision off.
  auto c = to_model_info(listing->data[2]);
  EXPECT_EQ(c.context_window, 4000u);
  EXPECT_FALSE(c.supports_vision);
  EXPECT_EQ(to_model_info(listing->data[3]).display_name, "d");
}

TEST(ModelListing, RefusesMalformedAnswers) {
  // An object without "data" still succeeds with an empty list. Each text below breaks one rule: a
  // repeated "data", an entry without "id", a numeric id, text after the object, and a negative
  // count for an unsigned field.
  EXPECT_TRUE(read_model_listing("{}"));
  for (const char* text : {R"({"data":[],"data":[]})", R"({"data":[{"name":"x"}]})", R"({"data":[{"id":1}]})",
                           R"({"data":[]} x)", R"({"data":[{"id":"a","context_window":-1}]})"}) {
    EXPECT_FALSE(read_model_listing(text)) << text;
  }
}

}  // namespace
}  // namespace vesk::wire
