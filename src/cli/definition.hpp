// The command-line definition as data: every command with its description and
// arguments, their value names, help texts, defaults, value sets and
// environment fallbacks. The parser (cli/parse.cpp) binds it to CLI11 and the
// help formatter (cli/help.cpp) prints it; nothing else reads it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cli/words.hpp"

namespace vesk::cli {

enum class ArgKind : std::uint8_t {
  flag,        // --plan
  option,      // --model <MODEL>
  positional,  // <NAME>, [URL]
  trailing,    // the words after `--`: [-- <COMMAND>...]
};

// How a value is checked once the parser has it.
enum class ValueReader : std::uint8_t {
  text,              // UTF-8 text
  path,              // operating-system bytes, taken as they are
  reasoning_effort,  // ReasoningEffort's reader
  sandbox_mode,      // parse_sandbox_mode
  approval,          // parse_approval
  value_set,         // one of `words`, exactly
};

struct ArgSpec {
  std::string_view id;  // the record field it fills: "model", "prompt", "mcp_policy"
  ArgKind kind = ArgKind::option;
  char short_name = 0;
  std::string_view long_name;  // without the dashes
  std::string_view alias;      // a second long name, shown in help
  std::string_view value_name;
  std::string_view help;       // one line, shown by -h
  std::string_view long_help;  // shown by --help instead, when set
  std::string_view env;        // read when the option is absent
  std::string_view default_value;
  std::span<const ValueWord> words;
  ValueReader reader = ValueReader::text;
  bool required = false;
  bool repeated = false;  // each occurrence adds one value
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;       // one line: the listing and -h
  std::string_view long_about;  // --help shows it instead, when set
  std::string_view after_help;  // below the options, under -h and --help
  bool hidden = false;          // accepted, but left out of the listing
  bool requires_subcommand = false;
  std::vector<ArgSpec> args;    // its own, in help order
  std::vector<CommandSpec> subcommands;
};

// The root command `vesk`; its args are the global options, which every
// command at every depth accepts and shows. Built on first use and kept.
const CommandSpec& definition();

// "--model <MODEL>", "--plan", "<NAME>", "[URL]": how errors name an argument.
std::string display_name(const ArgSpec& arg);

}  // namespace vesk::cli
