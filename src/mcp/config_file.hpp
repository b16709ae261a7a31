// Editing the two `.mcp.json` files vesk configures servers in: the person's
// own (<home>/.mcp.json) and the project's (<workspace>/.vesk/.mcp.json).
// Each edit holds the document's lock from its read to its write. The `mcp`
// command and the interface's MCP picker call these; the words are theirs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plugin/mcp_entries.hpp"
#include "plugin/plugin_error.hpp"

namespace vesk::mcp {

enum class ConfigScope : std::uint8_t { user, project };

struct ConfigFile {
  ConfigScope scope;
  std::filesystem::path path;

  static ConfigFile of(ConfigScope scope, const std::filesystem::path& home, const std::filesystem::path& workspace);
};

// The relative paths a stdio command names. The server runs in the
// directory of the file that configures it (an editor's, in the session's
// directory), and they are found from there, seldom where the person typed
// them.
//
// A path may hold any character, so an argument is read as the sandbox
// reads words (sandbox/named_places.hpp): every stretch of it that starts at
// its start or just after a join (`:`, `=`, `,`, a blank, a tab, a newline)
// and ends at its end or just before one may be a path, the whole argument
// among them; `--db=data/x.db` holds `data/x.db`, `--root=./x` holds `./x`.
// A stretch is a relative path when it is "." or "..", starts with "./" or
// "../", names an entry in one of `dirs`, or leads through directories there
// to a name still to be made (`data/new.db` where `data/` is there). Anything
// else is a name (`@scope/package`, `mcp-server-git`, `owner/repo` where
// there is no `owner`), however many slashes it has; `new.db`, with no
// directory part, counts only when it is there. A stretch that begins with
// "/", "~", "$" or "-" is never one, nor is any stretch of an address
// ("://"). Each start gives its shortest stretch that is there, else its
// shortest that could be; each path is given once, as the stretch reads. The
// program itself is a path whenever it holds a slash, since that is how it
// is started.
//
// Each directory met is read once, and no stretch is followed past a name or
// a path longer than any can be: a 100 KB script costs a few milliseconds.
std::vector<std::string> relative_paths(const plugin::McpTransport::Stdio& stdio,
                                        std::span<const std::filesystem::path> dirs);
// Whether any stretch, as `relative_paths` reads them, might be a relative
// path (holds a slash, or is named like a script), package names included:
// where the program failed to start, saying where it ran costs a clause even
// when the word was a name after all.
bool may_name_relative_paths(const plugin::McpTransport::Stdio& stdio);

enum class AddOutcome : std::uint8_t { added, replaced, already_there };

// Adds the server `name`; one already there is replaced only when `replace`.
std::expected<AddOutcome, plugin::PluginError> add_server(const ConfigFile& file, const std::string& name,
                                                          const plugin::McpTransport& transport, bool replace);
// Whether there was a server `name` to remove.
std::expected<bool, plugin::PluginError> remove_server(const ConfigFile& file, const std::string& name);
// Whether there was a server `name` to disable or enable.
std::expected<bool, plugin::PluginError> set_server_disabled(const ConfigFile& file, const std::string& name,
                                                             bool disabled);

// The person's file, then the project's: where `remove_server_from` and
// `set_disabled_in_first` look when no scope is named.
std::array<ConfigFile, 2> config_files(const std::filesystem::path& home, const std::filesystem::path& workspace);
// Removes the server `name` from each of `files` that has it, telling
// `removed` of each file as it goes (so a later failure leaves nothing done
// untold); whether any had it.
std::expected<bool, plugin::PluginError> remove_server_from(std::span<const ConfigFile> files, const std::string& name,
                                                            const std::function<void(const ConfigFile&)>& removed = {});
// Disables or enables the server `name` in the first of `files` that has it;
// that file, or none when no file has it.
std::expected<std::optional<ConfigFile>, plugin::PluginError> set_disabled_in_first(std::span<const ConfigFile> files,
                                                                                   const std::string& name,
                                                                                   bool disabled);

}  // namespace vesk::mcp
