// Loading plugin packages: one directory into a ResolvedPlugin, the packages
// of one plugin root, and the composed set with one plugin per name.
// Discovery (cli) calls these at every composition; nothing is cached.
//
//   auto plugin = load_named("/w/.vesk/plugins/fmt", PluginScope::Project, true, std::nullopt);
//   auto set = PluginSet::compose(std::move(list));   // byte order of name
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "paths/abs_path.hpp"
#include "plugin/file_pins.hpp"
#include "plugin/hook_definitions.hpp"
#include "plugin/manifest.hpp"
#include "plugin/mcp_entries.hpp"
#include "plugin/plugin_error.hpp"

namespace vesk::plugin {

struct ResolvedSkill {
  std::string plugin;
  std::string name;
  std::string description;
  std::string path;  // canonical path of the Markdown file
};

struct ResolvedCommand {
  std::string plugin;
  std::string name;
  std::string description;  // empty when the file gives none
  std::string path;
};

struct ResolvedMcpServer {
  std::string plugin;
  std::string name;
  McpTransport transport;
  std::string root;
  bool disabled = false;
  FilePins pins = {};  // the program files it runs, as trusted
  // Defined by the project (its `.vesk/.mcp.json`, a plugin found there):
  // it runs inside the sandbox (sandbox/own_programs.hpp).
  bool from_project = false;
};

struct ResolvedPlugin {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  paths::AbsPath root;  // canonical
  std::vector<ResolvedSkill> skills;
  std::vector<ResolvedCommand> commands;
  std::vector<ResolvedHook> hooks;
  std::vector<ResolvedMcpServer> mcp_servers;  // byte order of server name
  std::vector<std::string> unimplemented;
  PluginScope scope = PluginScope::User;
  bool native = false;  // found through vesk's own layout
};

// 1-64 bytes of a-z, 0-9 and '-', not starting or ending with '-'.
bool valid_plugin_name(std::string_view name);

// Reads one package. A given `name` replaces the one the package gives
// itself; one without a manifest's name takes `unnamed`, else its
// directory's. A project plugin's files must stay inside its root.
std::expected<ResolvedPlugin, PluginError> load_named(const std::filesystem::path& dir, PluginScope scope, bool native,
                                                      const std::optional<std::string>& name,
                                                      const std::optional<std::string>& unnamed = std::nullopt);

std::expected<std::vector<ResolvedHook>, PluginError> read_hooks(const paths::AbsPath& root, const std::string& plugin,
                                                                 const PluginManifest& manifest, bool enforce);
std::expected<std::vector<ResolvedMcpServer>, PluginError> read_mcp_servers(const paths::AbsPath& root,
                                                                           const std::string& plugin,
                                                                           const PluginManifest& manifest,
                                                                           bool enforce);

// `plugin` as it is in `scope`: a project's programs are defined by the
// project, and run inside the sandbox.
void set_scope(ResolvedPlugin& plugin, PluginScope scope);

// Whether a directory inside a plugin root holds a package.
bool looks_like_package(const std::filesystem::path& dir);

// The packages of one root in byte order of their directory names; a missing
// root has none. The first package that fails to load fails the root.
std::expected<std::vector<ResolvedPlugin>, PluginError> discover_root(const paths::AbsPath& root, PluginScope scope,
                                                                      bool native);

struct PluginSet {
  std::vector<ResolvedPlugin> plugins;  // byte order of name, one per name

  // One plugin per name: Project replaces User, two of one scope is Duplicate.
  static std::expected<PluginSet, PluginError> compose(std::vector<ResolvedPlugin> plugins);
  const ResolvedPlugin* find(std::string_view name) const;
};

}  // namespace vesk::plugin
