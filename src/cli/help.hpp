// The help formatter: help pages, usage lines and usage-error texts made from
// the command-line definition. `-h` gives the one-line form of every help
// text, `--help` the long form; the parser prints what these return.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/definition.hpp"

namespace vesk::cli {

// The commands from the root down to the one the help is for.
using CommandPath = std::span<const CommandSpec* const>;

// "vesk mcp add [OPTIONS] <NAME> [URL] [-- <COMMAND>...]".
std::string usage_line(CommandPath path);

// The help page of the last command of `path`.
std::string render_help(CommandPath path, bool long_form);

// "error: <message>", the usage line of `path` and where to read more.
std::string render_usage_error(CommandPath path, std::string_view message);

}  // namespace vesk::cli
