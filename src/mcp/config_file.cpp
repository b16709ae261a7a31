#include "mcp/config_file.hpp"

#include <algorithm>

namespace vesk::mcp {

namespace {

// The person's own document may be a link into their dotfiles, written
// through; the project's came with the repository, and a link there could
// lead to any file the person can write (their own document among them).
std::expected<void, plugin::PluginError> save(const plugin::McpDocument& document, const ConfigFile& file) {
  return document.save(file.path, file.scope != ConfigScope::project);
}

// Words that are never found from the directory the server runs in.
bool never_relative(std::string_view word) {
  return word.empty() || word.starts_with('/') || word.starts_with('-') || word.starts_with('~') ||
         word.starts_with('$') || word.find("://") != std::string_view::npos ||
         word.find_first_of("= \t\n") != std::string_view::npos;
}

bool reads_as_relative_path(std::string_view word) {
  return word == "." || word == ".." || word.starts_with("./") || word.starts_with("../");
}

bool exists_in(std::string_view word, std::span<const std::filesystem::path> dirs) {
  return std::ranges::any_of(dirs, [&](const std::filesystem::path& dir) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(dir / word, error));
  });
}

// The loose form: a word holding a slash, or one named like a script.
bool may_be_relative_path(std::string_view word) {
  if (never_relative(word)) return false;
  if (word.find('/') != std::string_view::npos) return true;
  static constexpr std::string_view kScripts[] = {".py", ".js", ".mjs", ".cjs", ".ts", ".sh", ".rb", ".pl", ".jar"};
  return std::ranges::any_of(
      kScripts, [&](std::string_view ending) { return word.ends_with(ending) && word.size() > ending.size(); });
}

}  // namespace

bool may_name_relative_paths(const plugin::McpTransport::Stdio& stdio) {
  return may_be_relative_path(stdio.command) || std::ranges::any_of(stdio.args, may_be_relative_path);
}

std::vector<std::string> relative_paths(const plugin::McpTransport::Stdio& stdio,
                                        std::span<const std::filesystem::path> dirs) {
  std::vector<std::string> out;
  if (!never_relative(stdio.command) && stdio.command.find('/') != std::string::npos) out.push_back(stdio.command);
  for (const auto& arg : stdio.args) {
    if (!never_relative(arg) && (reads_as_relative_path(arg) || exists_in(arg, dirs))) out.push_back(arg);
  }
  return out;
}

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

std::array<ConfigFile, 2> config_files(const std::filesystem::path& home, const std::filesystem::path& workspace) {
  return {ConfigFile::of(ConfigScope::user, home, workspace), ConfigFile::of(ConfigScope::project, home, workspace)};
}

std::expected<bool, plugin::PluginError> remove_server_from(std::span<const ConfigFile> files, const std::string& name,
                                                            const std::function<void(const ConfigFile&)>& removed) {
  bool any = false;
  for (const ConfigFile& file : files) {
    auto there = remove_server(file, name);
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) continue;
    if (removed) removed(file);
    any = true;
  }
  return any;
}

std::expected<std::optional<ConfigFile>, plugin::PluginError> set_disabled_in_first(std::span<const ConfigFile> files,
                                                                                   const std::string& name,
                                                                                   bool disabled) {
  for (const ConfigFile& file : files) {
    auto there = set_server_disabled(file, name, disabled);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) return file;
  }
  return std::nullopt;
}

}  // namespace vesk::mcp
