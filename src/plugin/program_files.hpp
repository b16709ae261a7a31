// Which files a plugin's programs run, as far as their command lines name
// them: for a hook, the words of its shell command (with the plugin-root
// variables and `~` filled in); for a stdio MCP server, its program and
// arguments. A word names a file when it holds a `/` or is a file in the
// directory the program starts in; `--opt=path` and `NAME=path` are looked
// into too. Of those, a file is pinned when it is a program (executable,
// starting with "#!", or named like a script) and this user could change it
// (it, or a directory on its way, is writable: so can a confined command in
// a writable root), and it lies outside vesk's home, which nothing confined
// reaches. Data a server keeps (a database, a log) is not a program and
// changes freely; system programs this user cannot write are not pinned.
//
// Not seen: what a program loads that its command line does not name (a
// script it sources, modules it imports, a configuration it reads), and a
// program found through PATH.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/file_pins.hpp"
#include "plugin/resolve.hpp"

namespace vesk::plugin {

std::vector<std::filesystem::path> named_files(const ResolvedHook& hook);
// The words of a hook's shell command as named_files reads them.
std::vector<std::string> hook_words(const ResolvedHook& hook);
// The words of a shell command, split at blanks and operators, quotes
// dropped: enough to find the paths it names, not to parse it.
std::vector<std::string> shell_words(std::string_view command);
// Whether `file` is named like a file an interpreter runs (`.py`, `.sh`…).
bool named_like_script(const std::filesystem::path& file);
std::vector<std::filesystem::path> named_files(const McpTransport& transport, const std::filesystem::path& cwd);

// Whether `file` is a program this user could change, outside `vesk_home`.
bool pinnable(const std::filesystem::path& file, const std::filesystem::path& vesk_home);

// Fills the pins of every hook and MCP server of `plugin`.
void pin_programs(ResolvedPlugin& plugin, const std::filesystem::path& vesk_home);

// The pins of all of the plugin's programs together: what a trust covers.
FilePins program_pins(const ResolvedPlugin& plugin);

}  // namespace vesk::plugin
