// What the parser found, before it becomes records: the chosen commands from
// the root down, each with the raw values of its own arguments. Shared by the
// parser (cli/parse.cpp) and the record builders (cli/records.cpp) only.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "cli/definition.hpp"

namespace vesk::cli {

struct ParsedLevel {
  const CommandSpec* spec = nullptr;
  // By argument id: one value per occurrence (flags hold one empty value per
  // occurrence). Values here have passed their reader.
  std::map<std::string_view, std::vector<std::string>> values;

  bool has(std::string_view id) const;
  // The last value given, if any.
  std::optional<std::string> one(std::string_view id) const;
  std::vector<std::string> all(std::string_view id) const;
};

// levels[0] is the root, holding the global options (command line and
// environment merged); levels[1] the subcommand, levels[2] a nested one.
struct ParsedLine {
  std::vector<ParsedLevel> levels;
};

// The records for a parsed line. Fails only when the definition and the
// builders disagree (a value the definition requires is missing); the text is
// then a usage error.
std::expected<Cli, std::string> build_cli(const ParsedLine& line);

// The builders for the `mcp` and `plugin` levels: `sub` is the chosen
// subcommand's level, or null when none was chosen.
std::expected<McpAction, std::string> build_mcp_action(const ParsedLevel* sub);
std::expected<PluginAction, std::string> build_plugin_action(const ParsedLevel* sub);

}  // namespace vesk::cli
