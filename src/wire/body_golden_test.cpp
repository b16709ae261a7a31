/*
 * Renders one rich request in each of the three body formats and compares the text with a stored
 * golden file per format. With VESK_UPDATE_GOLDEN set, each file is first rewritten from the
 * current output, with a trailing newline, before the comparison.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "wire/body_parts.hpp"
#include "wire/chat_completions_body.hpp"
#include "wire/messages_body.hpp"
#include "wire/responses_body.hpp"
#include "wire/test_fixtures.hpp"

namespace vesk::wire {
namespace {

TEST(RequestBodies, RichRequestGivesTheGoldenBodyOfEachFormat) {
  const auto request = testing::rich_request();
  struct Case {
    const char* file;
    std::string body;
  };
  const Case cases[] = {
      {"chat_completions_body.json", body_text(chat_completions::chat_completions_body(request, true))},
      {"messages_body.json",
       body_text(messages::messages_body_with_cache(request, true, provider_api::PromptCacheTtl::five_minutes))},
      {"responses_body.json", body_text(responses::responses_body(request, true, false))},
  };
  for (const Case& c : cases) {
    // Any value of the variable, even an empty one, triggers the rewrite, since only its presence
    // is tested.
    if (std::getenv("VESK_UPDATE_GOLDEN")) {
      std::ofstream(std::string(VESK_TESTDATA_DIR) + "/" + c.file, std::ios::binary) << c.body << "\n";
    }
    EXPECT_EQ(c.body, testing::read_golden(c.file)) << c.file;
  }
}

}  // namespace
}  // namespace vesk::wire
