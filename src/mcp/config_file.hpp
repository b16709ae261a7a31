// Editing the two `.mcp.json` files vesk configures servers in: the person's
// own (<home>/.mcp.json) and the project's (<workspace>/.vesk/.mcp.json).
// Each edit holds the document's lock from its read to its write. The `mcp`
// command and the interface's MCP picker call these; the words are theirs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "plugin/mcp_entries.hpp"
#include "plugin/plugin_error.hpp"

namespace vesk::mcp {

enum class ConfigScope : std::uint8_t { user, project };

struct ConfigFile {
  ConfigScope scope;
  std::filesystem::path path;

  static ConfigFile of(ConfigScope scope, const std::filesystem::path& home, const std::filesystem::path& workspace);
};

enum class AddOutcome : std::uint8_t { added, replaced, already_there };

// Adds the server `name`; one already there is replaced only when `replace`.
std::expected<AddOutcome, plugin::PluginError> add_server(const ConfigFile& file, const std::string& name,
                                                          const plugin::McpTransport& transport, bool replace);
// Whether there was a server `name` to remove.
std::expected<bool, plugin::PluginError> remove_server(const ConfigFile& file, const std::string& name);
// Whether there was a server `name` to disable or enable.
std::expected<bool, plugin::PluginError> set_server_disabled(const ConfigFile& file, const std::string& name,
                                                             bool disabled);

}  // namespace vesk::mcp
