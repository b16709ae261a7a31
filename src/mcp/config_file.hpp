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

// The words of a stdio command that name a file by a relative path. The
// server runs in the directory of the file that configures it, and they are
// found from there, seldom where the person typed them.
//
// An argument reads as a relative path when it is "." or "..", starts with
// "./" or "../", or names an entry that exists in one of `dirs`; anything else
// is a name (`@scope/package`, `mcp-server-git`, `owner/repo`), however many
// slashes it has. The program itself is a path whenever it holds a slash,
// since that is how it is started. Absolute paths, paths from "~", variables,
// options and addresses are never relative paths.
std::vector<std::string> relative_paths(const plugin::McpTransport::Stdio& stdio,
                                        std::span<const std::filesystem::path> dirs);
// Whether any word might be a relative path (holds a slash, or is named like
// a script), package names included: where the program failed to start,
// saying where it ran costs a clause even when the word was a name after all.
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
