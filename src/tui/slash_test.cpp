/*
 * Checks how slash::parse decides whether typed text is a command and how it splits the name from
 * the arguments. Also checks how service_tier maps a queue word to a tier or to an error message.
 */
#include "tui/slash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::tui::slash {
namespace {

TEST(SlashParse, RecognisesCommandsAndTheirArguments) {
  struct Case {
    std::string text;
    bool command;
    std::string name;
    std::string args;
  };
  // A name must start right after the slash. A slash or dot inside the first word, or a space
  // after the slash, makes the text an ordinary prompt. Names keep their case and may hold
  // non-ASCII letters, digits, `-`, `:` and `_`. Any Unicode white space separates the name from
  // the arguments, tabs and no-break spaces included. Leading space is dropped from the arguments
  // and trailing space is kept.
  const std::vector<Case> cases = {
      {"/", false, "", ""},
      {"/ help", false, "", ""},
      {"/a/b", false, "", ""},
      {"/usr/bin/env", false, "", ""},
      {"help", false, "", ""},
      {"/v1.2", false, "", ""},
      {"/help", true, "help", ""},
      {"/help me", true, "help", "me"},
      {"/help\t \u3000 me  ", true, "help", "me  "},
      {"/Model", true, "Model", ""},
      {"/été", true, "été", ""},
      {"/über-x:y_2", true, "über-x:y_2", ""},
      {"/loop\u00a05m ping", true, "loop", "5m ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.command);
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->args, c.args);
  }
}

TEST(SlashParse, ServiceTierWords) {
  // Words are trimmed and blank means none given. `priority` is another word for fast, and four
  // words mean standard. Case matters: ` FAST ` is refused, and the error quotes the trimmed word.
  EXPECT_EQ(service_tier("  flex "), ServiceTier::flex);
  EXPECT_EQ(service_tier(""), ServiceTier::none_given);
  EXPECT_EQ(service_tier(" "), ServiceTier::none_given);
  EXPECT_EQ(service_tier("priority"), ServiceTier::fast);
  EXPECT_EQ(service_tier("fast"), ServiceTier::fast);
  for (const char* off : {"off", "standard", "default", "unset"}) EXPECT_EQ(service_tier(off), ServiceTier::standard);
  const auto refused = service_tier(" FAST ");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no such queue: `FAST` — try fast, flex, or off");
}

}  // namespace
}  // namespace vesk::tui::slash
