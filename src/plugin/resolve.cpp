/*
 * Loads plugin packages from disk into ResolvedPlugin values and composes them into a PluginSet.
 * load_named canonicalizes the directory, reads the first manifest it finds and settles the name.
 * It then reads skills, commands, hooks and MCP servers in that order, returning the first error.
 * For project-scope plugins, every component path must stay inside the root. discover_root loads
 * each package-like entry of a directory, and compose merges the plugins so each name appears
 * once.
 */
#include "plugin/resolve.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "plugin/front_matter.hpp"
#include "support/entry_status.hpp"
#include "support/utf8.hpp"

namespace vesk::plugin {

namespace fs = std::filesystem;

namespace {

// "a.md" has the extension md; ".md" does not (the dot is its first character).
bool has_md_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // The last dot decides, so "a.b.md" matches. The comparison is case-sensitive, so "a.MD" does
  // not.
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

std::string stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  // "review.md" gives "review", a name starting with its only dot stays whole, and a stem that is
  // not UTF-8 gives an empty string.
  return support::utf8::is_valid(stem) ? std::string(stem) : std::string();
}

std::string file_name_text(const fs::path& path) { return path.filename().string(); }

// A source directory as found on disk: its canonical path, when it has one,
// lets the files in it be resolved without asking the kernel to walk every
// component again (most files of a package are no links).
struct SourceDir {
  fs::path path;
  std::optional<std::string> canonical;

  // When the directory cannot be canonicalized, canonical stays empty and every file takes the
  // full containment check.
  explicit SourceDir(fs::path dir) : path(std::move(dir)) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) canonical = resolved.string();
  }

  // The canonical path of `rel` below this directory when no piece of it is a
  // link; otherwise the full containment check decides.
  std::expected<paths::AbsPath, PluginError> resolve(const paths::AbsPath& root, std::string_view rel,
                                                     const std::string& plugin, bool enforce) const {
    const fs::path file = path / rel;
    // When no piece of rel is a link, "." or "..", appending rel to the canonical directory
    // already gives the canonical file, so the kernel is not asked to walk it again.
    if (canonical && no_links(rel)) {
      if (auto fast = paths::AbsPath::from_bytes(*canonical + "/" + std::string(rel));
          fast && (!enforce || fast->is_within(root))) {
        return std::move(*fast);
      }
    }
    // Used when the fast path does not apply, when from_bytes rejects the text, or when
    // enforcement finds the fast result outside root.
    return contained(root, file, plugin, enforce);
  }

 private:
  bool no_links(std::string_view rel) const {
    fs::path walked = path;
    for (const auto& piece : fs::path(rel)) {
      // Appending "." or ".." lexically would not match the canonical path, so these fall back to
      // the full check.
      if (piece == "." || piece == "..") return false;
      walked /= piece;
      const auto st = support::entry_status(walked);
      // A missing piece also falls back, letting the full check report it.
      if (!st || S_ISLNK(st->st_mode)) return false;
    }
    return true;
  }
};

struct ManifestFile {
  PluginManifest manifest;
  std::vector<std::string> unimplemented;
};

std::expected<ManifestFile, PluginError> load_manifest(const fs::path& root) {
  // The first candidate that is a regular file wins. An error in it returns at once, and later
  // candidates are not tried.
  for (const char* candidate : {"plugin.json", ".vesk-plugin/plugin.json", ".claude-plugin/plugin.json"}) {
    const fs::path path = root / candidate;
    if (!regular_file_at(path)) continue;
    auto text = read_text_file(path);
    if (!text) return std::unexpected(std::move(text.error()));
    auto node = parse_json_file(path, *text);
    if (!node) return std::unexpected(std::move(node.error()));
    auto manifest = read_manifest(*node);
    if (!manifest) return std::unexpected(PluginError::json(path.string(), manifest.error()));
    return ManifestFile{std::move(*manifest), unimplemented_keys(*node)};
  }
  // Without a manifest, a default-constructed one is used, so the name must come from the caller,
  // the fallback or the directory.
  return ManifestFile{};
}

std::expected<std::vector<ResolvedSkill>, PluginError> read_skills(const paths::AbsPath& root,
                                                                   const std::string& plugin,
                                                                   const PluginManifest& manifest, bool enforce) {
  std::vector<ResolvedSkill> out;
  for (const fs::path& dir : source_dirs(root.str(), manifest.skills, "skills")) {
    // Entries come sorted, so skills appear in a stable order within each source directory.
    auto entries = sorted_entries(dir);
    if (!entries) return std::unexpected(std::move(entries.error()));
    const SourceDir source(dir);
    for (const fs::path& entry : *entries) {
      const std::string entry_name = file_name_text(entry);
      std::string rel;
      // A subdirectory contributes its SKILL.md, a loose .md file is itself a skill, and anything
      // else is skipped.
      if (directory_at(entry)) {
        rel = entry_name + "/SKILL.md";
      } else if (has_md_extension(entry_name)) {
        rel = entry_name;
      } else {
        continue;
      }
      // A subdirectory without a regular SKILL.md is skipped without error.
      if (!regular_file_at(dir / rel)) continue;
      auto path = source.resolve(root, rel, plugin, enforce);
      if (!path) return std::unexpected(std::move(path.error()));
      auto text = read_text_file(path->str());
      if (!text) return std::unexpected(std::move(text.error()));
      auto front = frontmatter(*text);
      // Without a front-matter name, "skills/fmt/SKILL.md" is named "fmt" and "notes.md" is named
      // "notes".
      std::string name = front.contains("name") ? front.at("name") : stem_of(entry_name);
      std::string description =
          front.contains("description") ? front.at("description") : name + " (no description)";
      out.push_back(ResolvedSkill{plugin, std::move(name), std::move(description), path->str()});
    }
  }
  return out;
}

std::expected<std::vector<ResolvedCommand>, PluginError> read_commands(const paths::AbsPath& root,
                                                                       const std::string& plugin,
                                                                       const PluginManifest& manifest, bool enforce) {
  std::vector<ResolvedCommand> out;
  for (const fs::path& dir : source_dirs(root.str(), manifest.commands, "commands")) {
    auto entries = sorted_entries(dir);
    if (!entries) return std::unexpected(std::move(entries.error()));
    const SourceDir source(dir);
    for (const fs::path& entry : *entries) {
      if (!has_md_extension(file_name_text(entry))) continue;
      auto path = source.resolve(root, file_name_text(entry), plugin, enforce);
      if (!path) return std::unexpected(std::move(path.error()));
      auto text = read_text_file(path->str());
      if (!text) return std::unexpected(std::move(text.error()));
      auto front = frontmatter(*text);
      std::string description = front.contains("description") ? front.at("description") : std::string();
      // A command's name always comes from its file stem, with no front-matter name read, and it
      // may have an empty description.
      out.push_back(ResolvedCommand{plugin, stem_of(file_name_text(entry)), std::move(description), path->str()});
    }
  }
  return out;
}

}  // namespace

bool valid_plugin_name(std::string_view name) {
  // The name must be 1 to 64 characters with no '-' at either end: "my-tool" passes; "-x", "x-"
  // and "My" fail.
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::expected<std::vector<ResolvedHook>, PluginError> read_hooks(const paths::AbsPath& root, const std::string& plugin,
                                                                 const PluginManifest& manifest, bool enforce) {
  // hooks/hooks.json is passed as the fallback location when the manifest names no hooks.
  auto document = read_component(root, manifest.hooks, "hooks/hooks.json", plugin, enforce);
  if (!document) return std::unexpected(std::move(document.error()));
  // An empty optional means there is no hooks document, which gives no hooks rather than an error.
  if (!*document) return std::vector<ResolvedHook>{};
  return hooks_from_document(**document, plugin, root);
}

std::expected<std::vector<ResolvedMcpServer>, PluginError> read_mcp_servers(const paths::AbsPath& root,
                                                                           const std::string& plugin,
                                                                           const PluginManifest& manifest,
                                                                           bool enforce) {
  auto document = read_component(root, manifest.mcp_servers, ".mcp.json", plugin, enforce);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<ResolvedMcpServer> out;
  if (!*document) return out;
  const support::json::Node& value = **document;
  // Two shapes are accepted: an object with an "mcpServers" key, or a bare map from names to
  // servers.
  const bool wrapped = value.is_object() && value.find("mcpServers") != nullptr;
  auto servers = wrapped ? read_mcp_file(value) : read_server_map(value);
  // A document of the wrong shape declares no servers; it is not an error.
  if (!servers) return out;
  for (const auto& [name, entry] : *servers) {
    auto transport = entry.transport();
    // An entry without a usable transport is skipped rather than failing the plugin.
    if (!transport) continue;
    // Each server starts out with the plugin root as its root.
    out.push_back(ResolvedMcpServer{plugin, name, std::move(*transport), root.str(), entry.disabled});
  }
  return out;
}

std::expected<ResolvedPlugin, PluginError> load_named(const fs::path& dir, PluginScope scope, bool native,
                                                      const std::optional<std::string>& name,
                                                      const std::optional<std::string>& unnamed) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(dir, ec);
  // A failure to canonicalize is reported as a Read error carrying the OS error number.
  if (ec) return std::unexpected(PluginError::read_errno(dir.string(), ec.value()));
  auto root = paths::AbsPath::from_bytes(canonical.string());
  // A canonical path that AbsPath rejects is reported as Escape, with that path in both the plugin
  // and the path field.
  if (!root) return std::unexpected(PluginError::escape(canonical.string(), canonical.string()));

  auto manifest = load_manifest(canonical);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  ResolvedPlugin plugin{.name = {}, .version = manifest->manifest.version,
                        .description = manifest->manifest.description, .root = *root, .skills = {}, .commands = {},
                        .hooks = {}, .mcp_servers = {}, .unimplemented = std::move(manifest->unimplemented),
                        .scope = scope, .native = native};
  // Name precedence: the caller's name, then the manifest's, then the unnamed fallback, then the
  // directory's last component. That last one becomes empty when it is not UTF-8, and an empty
  // name then fails validation.
  if (name) {
    plugin.name = *name;
  } else if (manifest->manifest.name) {
    plugin.name = *manifest->manifest.name;
  } else if (unnamed) {
    plugin.name = *unnamed;
  } else {
    const std::string last = canonical.filename().string();
    plugin.name = support::utf8::is_valid(last) ? last : std::string();
  }
  // The name is checked before any component is read, since each component records it.
  if (!valid_plugin_name(plugin.name)) return std::unexpected(PluginError::invalid_name(plugin.name));

  // Only project plugins are held inside their root; user plugins may name paths outside it.
  const bool enforce = scope == PluginScope::Project;
  const PluginManifest& m = manifest->manifest;
  auto skills = read_skills(*root, plugin.name, m, enforce);
  if (!skills) return std::unexpected(std::move(skills.error()));
  auto commands = read_commands(*root, plugin.name, m, enforce);
  if (!commands) return std::unexpected(std::move(commands.error()));
  auto hooks = read_hooks(*root, plugin.name, m, enforce);
  if (!hooks) return std::unexpected(std::move(hooks.error()));
  auto servers = read_mcp_servers(*root, plugin.name, m, enforce);
  if (!servers) return std::unexpected(std::move(servers.error()));
  plugin.skills = std::move(*skills);
  plugin.commands = std::move(*commands);
  plugin.hooks = std::move(*hooks);
  plugin.mcp_servers = std::move(*servers);
  // Sets from_project on every hook and server, which start_checked passes to the sandbox
  // placement.
  set_scope(plugin, scope);
  return plugin;
}

void set_scope(ResolvedPlugin& plugin, PluginScope scope) {
  plugin.scope = scope;
  for (auto& hook : plugin.hooks) hook.from_project = scope == PluginScope::Project;
  for (auto& server : plugin.mcp_servers) server.from_project = scope == PluginScope::Project;
}

bool looks_like_package(const fs::path& dir) {
  if (!directory_at(dir)) return false;
  // The same three manifest places are checked, plus the default hooks and MCP files.
  for (const char* file : {"plugin.json", ".vesk-plugin/plugin.json", ".claude-plugin/plugin.json", ".mcp.json",
                           "hooks/hooks.json"}) {
    if (regular_file_at(dir / file)) return true;
  }
  return directory_at(dir / "skills") || directory_at(dir / "commands");
}

std::expected<std::vector<ResolvedPlugin>, PluginError> discover_root(const paths::AbsPath& root, PluginScope scope,
                                                                      bool native) {
  auto entries = sorted_entries(root.str());
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<ResolvedPlugin> out;
  for (const fs::path& entry : *entries) {
    // An install that was interrupted leaves a staging or replaced copy
    // beside the real one; neither is a plugin of its own.
    const std::string name = entry.filename().string();
    if (name.ends_with(".replacing") || name.ends_with(".staging")) continue;
    if (!looks_like_package(entry)) continue;
    // No name is passed, so the manifest or the directory supplies it; one failing package aborts
    // the whole root.
    auto plugin = load_named(entry, scope, native, std::nullopt);
    if (!plugin) return std::unexpected(std::move(plugin.error()));
    out.push_back(std::move(*plugin));
  }
  return out;
}

std::expected<PluginSet, PluginError> PluginSet::compose(std::vector<ResolvedPlugin> plugins) {
  // Keyed by name in a std::map, so the result is sorted by name whatever the input order.
  std::map<std::string, ResolvedPlugin> by_name;
  for (auto& plugin : plugins) {
    auto it = by_name.find(plugin.name);
    if (it == by_name.end()) {
      std::string name = plugin.name;
      by_name.emplace(std::move(name), std::move(plugin));
    } else if (it->second.scope == plugin.scope) {
      // Two plugins of one scope with the same name are an error, reported with the first-found
      // root first.
      return std::unexpected(PluginError::duplicate(plugin.name, it->second.root.str(), plugin.root.str()));
    } else if (plugin.scope == PluginScope::Project) {
      // A Project plugin replaces a User one, and a User plugin arriving after a Project one is
      // dropped.
      it->second = std::move(plugin);
    }
  }
  PluginSet set;
  for (auto& [name, plugin] : by_name) set.plugins.push_back(std::move(plugin));
  return set;
}

const ResolvedPlugin* PluginSet::find(std::string_view name) const {
  for (const auto& plugin : plugins) {
    // Linear search returning the first match, or null when no plugin has that name.
    if (plugin.name == name) return &plugin;
  }
  return nullptr;
}

}  // namespace vesk::plugin
