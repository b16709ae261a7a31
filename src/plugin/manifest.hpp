// The manifest of a plugin package (`plugin.json`), read for the keys vesk
// honours; everything else is listed as an unimplemented contribution.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "plugin/component_files.hpp"
#include "support/json_node.hpp"

namespace vesk::plugin {

struct PluginManifest {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<PathOrPaths> skills;
  std::optional<PathOrPaths> commands;
  std::optional<PathOrInline> hooks;
  std::optional<PathOrInline> mcp_servers;
};

// A key given twice keeps its last value; null counts as absent. The error
// is the reader's message.
std::expected<PluginManifest, std::string> read_manifest(const support::json::Node& node);

// Top-level keys outside the twelve known ones, in byte order.
std::vector<std::string> unimplemented_keys(const support::json::Node& node);

}  // namespace vesk::plugin
