/*
 * Checks the JSON form of ModelInfo in both directions, and that the wire formats' configuration
 * words parse back to their formats. support::json's to_text and read_text reach this module's
 * read_json and write_json.
 */
#include "provider-api/info.hpp"

#include <gtest/gtest.h>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace vesk::provider_api {
namespace {

namespace json = support::json;

TEST(ModelInfo, WritesLimitsAlwaysAndOptionalTextsOnlyWhenPresent) {
  ModelInfo bare;
  bare.id = "m";
  bare.display_name = "M";
  bare.supports_tools = true;
  // With only the required fields set, both limits still appear as null, description and
  // default_reasoning_effort are left out, and the empty effort list is written as [].
  EXPECT_EQ(json::to_text(bare),
            R"({"id":"m","display_name":"M","context_window":null,"max_output_tokens":null,)"
            R"("supports_tools":true,"supports_vision":false,"reasoning_efforts":[]})");

  ModelInfo full{.id = "m",
                 .display_name = "M",
                 .description = "fast",
                 .context_window = 128000,
                 .max_output_tokens = 8192,
                 .supports_tools = true,
                 .supports_vision = true,
                 .reasoning_efforts = {protocol::ReasoningEffort::low, protocol::ReasoningEffort::high},
                 .default_reasoning_effort = protocol::ReasoningEffort::high};
  const std::string text = json::to_text(full);
  EXPECT_EQ(text,
            R"({"id":"m","display_name":"M","description":"fast","context_window":128000,)"
            R"("max_output_tokens":8192,"supports_tools":true,"supports_vision":true,)"
            R"("reasoning_efforts":["low","high"],"default_reasoning_effort":"high"})");
  // Reading the full text back must give a ModelInfo equal field by field, so every key the writer
  // emits must be one the reader accepts.
  auto back = json::read_text<ModelInfo>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, full);
}

TEST(ModelInfo, ReadingNeedsTheFourRequiredKeysAndRefusesDuplicates) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"id":"m","display_name":"M","supports_tools":true,"supports_vision":false,"extra":1})", ""},
      {R"({"display_name":"M","supports_tools":true,"supports_vision":false})", "missing field `id`"},
      {R"({"id":"m","supports_tools":true,"supports_vision":false})", "missing field `display_name`"},
      {R"({"id":"m","display_name":"M","supports_vision":false})", "missing field `supports_tools`"},
      {R"({"id":"m","display_name":"M","supports_tools":true})", "missing field `supports_vision`"},
      {R"({"id":"m","id":"n","display_name":"M","supports_tools":true,"supports_vision":false})",
       "duplicate field `id`"},
  };
  for (const Case& c : cases) {
    auto r = json::read_text<ModelInfo>(c.text);
    // An empty error string marks a case that must read; the first case also shows that an unknown
    // key such as "extra" is skipped.
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      // reasoning_efforts is not required: a text without it reads as an empty list.
      EXPECT_TRUE(r->reasoning_efforts.empty());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(WireFormat, ConfigurationWordsRoundTrip) {
  for (WireFormat f : {WireFormat::ChatCompletions, WireFormat::Responses, WireFormat::Messages}) {
    EXPECT_EQ(parse_wire_format(word(f)), f);
  }
  // Custom has a word for display but none that parses, and parsing is case-sensitive, so
  // "Messages" is refused too.
  EXPECT_EQ(parse_wire_format("custom"), std::nullopt);
  EXPECT_EQ(parse_wire_format("Messages"), std::nullopt);
}

}  // namespace
}  // namespace vesk::provider_api
