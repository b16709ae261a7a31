/*
 * Table-driven cases for command_words, plus a temporary Markdown file for command_prompt covering
 * front matter, arguments and a missing file.
 */
#include "slash-commands/invocation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vesk::slash_commands {
namespace {

TEST(CommandWords, SplitTheWordFromItsArguments) {
  struct Case {
    std::string line;
    bool command;
    std::string name;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"/", false, "", ""},
      {"/ review", false, "", ""},
      {"review this", false, "", ""},
      {"/review", true, "review", ""},
      {"/review security", true, "review", "security"},
      {"/team:help\t\u3000 me  ", true, "team:help", "me  "},
      {"/usr/bin/env x", true, "usr/bin/env", "x"},
      {"/r\xff x", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto words = command_words(c.line);
    // ASSERT rather than EXPECT, so a wrong presence ends the case before the name and arguments
    // are read from an empty optional.
    ASSERT_EQ(words.has_value(), c.command);
    if (!words) continue;
    EXPECT_EQ(words->name, c.name);
    EXPECT_EQ(words->args, c.args);
  }
}

TEST(CommandPrompt, TheBodyAfterTheFrontMatterThenTheArguments) {
  test_support::TempDir dir;
  const auto file = dir.path() / "review.md";
  std::ofstream(file) << "---\ndescription: Review it\n---\n\nLook closely.\n";
  // The front matter and the blank line after it are both gone from the expected body.
  EXPECT_EQ(command_prompt(file.string(), ""), "Look closely.\n");
  EXPECT_EQ(command_prompt(file.string(), "security"), "Look closely.\n\n\nsecurity");

  const auto missing = command_prompt((dir.path() / "gone.md").string(), "x");
  ASSERT_FALSE(missing.has_value());
  // The error names the full path, then the system message for the failed open.
  EXPECT_EQ(missing.error(), "reading " + (dir.path() / "gone.md").string() + ": No such file or directory");
}

}  // namespace
}  // namespace vesk::slash_commands
