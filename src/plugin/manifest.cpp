/*
 * Turns a parsed plugin.json object into a PluginManifest, and separately reports top-level keys
 * outside a fixed list of twelve. read_manifest walks the members in order and hands each
 * recognised key to a small reader: optional_text for strings, path_or_paths for one path or a
 * list of paths, path_or_inline for hooks and MCP servers, and check_author, which only validates.
 * The first member that fails stops the walk, and its message becomes the error. Unrecognised keys
 * are skipped there and surface only through unimplemented_keys.
 */
#include "plugin/manifest.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

namespace vesk::plugin {

namespace {

using support::json::Node;

// These keys are never reported as unimplemented; homepage, repository, license and keywords
// appear here although read_manifest stores none of them.
constexpr std::array<std::string_view, 12> kKnownKeys = {
    "name",   "version",    "description", "author",  "skills",  "commands",
    "hooks",  "mcpServers", "homepage",    "repository", "license", "keywords"};

// Builds the shared error text: for key "version" and expected "a string" it gives "version:
// invalid type: <the node's description>, expected a string".
std::string invalid(std::string_view key, const Node& node, std::string_view expected) {
  return fmt::format("{}: invalid type: {}, expected {}", key, node.describe(), expected);
}

// Null yields an empty optional rather than an error, so an explicit null clears whatever an
// earlier duplicate of the key stored.
std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key, const Node& node) {
  if (node.is_null()) return std::nullopt;
  if (!node.is_string()) return std::unexpected(invalid(key, node, "a string"));
  return node.as_string();
}

// A string becomes a one-element list flagged false, and an array must hold only strings. The loop
// stops at the first non-string, so a count below the array's size means rejection: ["a", 3]
// collects one path against a size of two. An empty array passes as an empty list flagged true.
std::expected<std::optional<PathOrPaths>, std::string> path_or_paths(const Node& node) {
  if (node.is_null()) return std::nullopt;
  if (node.is_string()) return PathOrPaths{{node.as_string()}, false};
  if (node.is_array()) {
    PathOrPaths out{{}, true};
    for (const Node& item : node.items()) {
      if (!item.is_string()) break;
      out.paths.push_back(item.as_string());
    }
    if (out.paths.size() == node.size()) return out;
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum PathOrPaths"));
}

// Never fails: any value that is neither null nor a string, a number included, is kept whole as
// the inline form.
std::optional<PathOrInline> path_or_inline(const Node& node) {
  if (node.is_null()) return std::nullopt;
  if (node.is_string()) return PathOrInline{node.as_string()};
  return PathOrInline{node};
}

// Only validates: name, email and url must be strings or null, other author keys are ignored, and
// nothing reaches the manifest.
std::expected<void, std::string> check_author(const Node& node) {
  if (node.is_null()) return {};
  if (!node.is_object()) return std::unexpected(invalid("author", node, "struct Author"));
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string& key = node.key(i);
    if ((key == "name" || key == "email" || key == "url") && !node[i].is_null() && !node[i].is_string()) {
      return std::unexpected(invalid(fmt::format("author.{}", key), node[i], "a string"));
    }
  }
  return {};
}

}  // namespace

std::expected<PluginManifest, std::string> read_manifest(const Node& node) {
  if (!node.is_object()) return std::unexpected(invalid("manifest", node, "struct PluginManifest"));
  PluginManifest out;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string& key = node.key(i);
    const Node& value = node[i];
    // Both lambdas capture the current key and value, so an error names the member being read.
    auto text_into = [&](std::optional<std::string>& target) -> std::expected<void, std::string> {
      auto text = optional_text(key, value);
      if (!text) return std::unexpected(std::move(text.error()));
      target = std::move(*text);
      return {};
    };
    auto paths_into = [&](std::optional<PathOrPaths>& target) -> std::expected<void, std::string> {
      auto paths = path_or_paths(value);
      if (!paths) return std::unexpected(std::move(paths.error()));
      target = std::move(*paths);
      return {};
    };
    // Default-constructed as success, so unknown keys and the hooks and mcpServers branches, which
    // cannot fail, leave it passing.
    std::expected<void, std::string> read;
    if (key == "name") read = text_into(out.name);
    else if (key == "version") read = text_into(out.version);
    else if (key == "description") read = text_into(out.description);
    else if (key == "author") read = check_author(value);
    else if (key == "skills") read = paths_into(out.skills);
    else if (key == "commands") read = paths_into(out.commands);
    else if (key == "hooks") out.hooks = path_or_inline(value);
    else if (key == "mcpServers") out.mcp_servers = path_or_inline(value);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return out;
}

// Duplicates are dropped by a linear search before sorting, so
// {"zed":1,"agents":2,"zed":3,"name":"p"} yields ["agents", "zed"]; a non-object yields an empty
// list.
std::vector<std::string> unimplemented_keys(const Node& node) {
  std::vector<std::string> out;
  if (!node.is_object()) return out;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string& key = node.key(i);
    if (std::find(kKnownKeys.begin(), kKnownKeys.end(), key) != kKnownKeys.end()) continue;
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vesk::plugin
