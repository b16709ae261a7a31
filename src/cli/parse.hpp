// Parsing the process arguments into `Cli`. The parser answers by itself for
// help, the version and usage errors (a `ParserExit` the entry prints and ends
// with); otherwise it gives the record with every environment fallback applied.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/cli.hpp"

namespace vesk::cli {

// The parser's own answer: status 0 with help or the version on standard
// output, or status 2 with a usage error (or a help page) on standard error.
struct ParserExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Looks up an environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvLookup process_environment();

// `args` are all process arguments, the program name first. Everything after
// the first `--` is never read as an option: it fills `mcp add`'s command, or
// else the command's positional arguments that are still empty.
std::expected<Cli, ParserExit> parse_command_line(std::span<const std::string> args, const EnvLookup& env);

// "vesk 0.1.37".
std::string_view version_text();

}  // namespace vesk::cli
