#include "mcp/config_file.hpp"

namespace vesk::mcp {

namespace {

// The person's own document may be a link into their dotfiles, written
// through; the project's came with the repository, and a link there could
// lead to any file the person can write (their own document among them).
std::expected<void, plugin::PluginError> save(const plugin::McpDocument& document, const ConfigFile& file) {
  return document.save(file.path, file.scope != ConfigScope::project);
}

}  // namespace

ConfigFile ConfigFile::of(ConfigScope scope, const std::filesystem::path& home, const std::filesystem::path& workspace) {
  if (scope == ConfigScope::project) return ConfigFile{scope, workspace / ".vesk" / ".mcp.json"};
  return ConfigFile{scope, home / ".mcp.json"};
}

std::expected<AddOutcome, plugin::PluginError> add_server(const ConfigFile& file, const std::string& name,
                                                          const plugin::McpTransport& transport, bool replace) {
  auto document = plugin::McpDocument::open_for_edit(file.path, true);
  if (!document) return std::unexpected(std::move(document.error()));
  const bool replacing = document->get(name) != nullptr;
  if (replacing && !replace) return AddOutcome::already_there;
  document->servers.insert_or_assign(name, plugin::McpServerEntry::from(transport));
  if (auto saved = save(*document, file); !saved) return std::unexpected(std::move(saved.error()));
  return replacing ? AddOutcome::replaced : AddOutcome::added;
}

std::expected<bool, plugin::PluginError> remove_server(const ConfigFile& file, const std::string& name) {
  auto document = plugin::McpDocument::open_for_edit(file.path, false);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->remove(name)) return false;
  if (auto saved = save(*document, file); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

std::expected<bool, plugin::PluginError> set_server_disabled(const ConfigFile& file, const std::string& name,
                                                             bool disabled) {
  auto document = plugin::McpDocument::open_for_edit(file.path, false);
  if (!document) return std::unexpected(std::move(document.error()));
  auto it = document->servers.find(name);
  if (it == document->servers.end()) return false;
  it->second.disabled = disabled;
  if (auto saved = save(*document, file); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

}  // namespace vesk::mcp
