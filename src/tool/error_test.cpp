/*
 * Checks that message() and the fmt formatter give identical text for every alternative, including
 * the owned-string custom overload, and that custom_kind is empty outside Custom.
 */
#include "tool/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vesk::tool {
namespace {

TEST(ToolError, VariantsShowTheirTexts) {
  struct Case {
    ToolError error;
    const char* text;
  };
  // The std::string argument picks the template overload that moves the message; its text must
  // match what the string_view overload gives.
  const Case cases[] = {
      {ToolError::invalid_arguments("write_file", "missing field `path`"),
       "invalid arguments for `write_file`: missing field `path`"},
      {ToolError::custom("write_failed", "a.txt: Is a directory"), "write_failed: a.txt: Is a directory"},
      {ToolError::custom("bad_patch", std::string("no envelope")), "bad_patch: no envelope"},
      {ToolError::denied("../x resolves outside the workspace root /w"),
       "denied: ../x resolves outside the workspace root /w"},
      {ToolError::cancelled(), "cancelled"},
      {ToolError::timeout(600000), "timed out after 600000ms"},
      {ToolError::not_implemented("images"), "not implemented: images"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(ToolError, CustomKindIsOnlyForCustom) {
  EXPECT_EQ(ToolError::custom("no_match", "x").custom_kind(), "no_match");
  // cancelled carries no kind, so custom_kind returns the empty view.
  EXPECT_EQ(ToolError::cancelled().custom_kind(), "");
}

}  // namespace
}  // namespace vesk::tool
