// The builders' own guards, for a definition and a builder that disagree.
#include <gtest/gtest.h>

#include "cli/parsed.hpp"

namespace vesk::cli {
namespace {

// Throws when the path is not in `definition()`, so a renamed command fails the test instead of
// reading a bad reference.
const CommandSpec& sub(std::string_view parent, std::string_view name) {
  for (const CommandSpec& p : definition().subcommands) {
    if (p.name != parent) continue;
    for (const CommandSpec& s : p.subcommands) {
      if (s.name == name) return s;
    }
  }
  throw std::logic_error("no such command");
}

TEST(BuildActions, WithoutASubcommand) {
  EXPECT_EQ(build_mcp_action(nullptr).error(), "a subcommand is required but one was not provided");
  EXPECT_EQ(build_plugin_action(nullptr).error(), "a subcommand is required but one was not provided");
}

// Each level is built with no values, so every required lookup fails, and the error names the
// missing id.
TEST(BuildActions, MissingRequiredValuesAreNamed) {
  ParsedLevel show{&sub("plugin", "show"), {}};
  EXPECT_EQ(build_plugin_action(&show).error(), "the following required argument was not provided: name");
  ParsedLevel add{&sub("plugin", "add"), {}};
  EXPECT_EQ(build_plugin_action(&add).error(), "the following required argument was not provided: source");
  ParsedLevel login{&sub("mcp", "login"), {}};
  EXPECT_EQ(build_mcp_action(&login).error(), "the following required argument was not provided: name");
}

// The spec here is not part of `definition()`, and both builders refuse it by its name.
TEST(BuildActions, AnUnknownSubcommandIsRefused) {
  CommandSpec bogus;
  bogus.name = "bogus";
  ParsedLevel level{&bogus, {}};
  EXPECT_EQ(build_mcp_action(&level).error(), "the subcommand 'bogus' wasn't recognized");
  EXPECT_EQ(build_plugin_action(&level).error(), "the subcommand 'bogus' wasn't recognized");
}

// Only `name` is given. Transport and scope come from the definition's defaults through
// `word_value`.
TEST(BuildActions, TransportAndScopeFallBackToTheirDefaults) {
  ParsedLevel add{&sub("mcp", "add"), {{"name", {"x"}}}};
  auto action = build_mcp_action(&add);
  ASSERT_TRUE(action.has_value());
  const auto& args = std::get<McpAddArgs>(*action);
  EXPECT_EQ(args.transport, McpTransportArg::stdio);
  EXPECT_EQ(args.scope, McpScope::user);
}

}  // namespace
}  // namespace vesk::cli
