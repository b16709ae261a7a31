/*
 * Reads the other agent's record of installed plugins and returns the installs that apply to one
 * workspace, each under the part of its key before '@'. An install is kept only if its project
 * path, when it has one, contains the workspace, and a local or project scope requires such a
 * path. Its install path must also be absolute and pass `stat`. A missing or unparsable record
 * yields no installs.
 */
#include "plugin/foreign_installs.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plugin/component_files.hpp"
#include "support/json_reader.hpp"

namespace vesk::plugin {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

struct RawInstall {
  std::string install_path;
  std::optional<std::string> scope;
  std::optional<std::string> project_path;
};

json::Read<void> read_json(const json::Node& node, RawInstall& out) {
  return json::read_record(node, {.expecting = "struct RawInstall"},
                           {json::required("installPath", out.install_path), json::optional("scope", out.scope),
                            json::optional("projectPath", out.project_path)});
}

struct RawInstalledPlugins {
  std::map<std::string, std::vector<RawInstall>, std::less<>> plugins;
};

json::Read<void> read_json(const json::Node& node, RawInstalledPlugins& out) {
  return json::read_record(node, {.expecting = "struct RawInstalledPlugins"}, {json::defaulted("plugins", out.plugins)});
}

// Canonical by the operating system; else lexically without "." and repeated
// or trailing separators, ".." kept.
std::string canonical_or_plain(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical.string();
  std::vector<std::string_view> pieces;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string joined = fmt::format("{}", fmt::join(pieces, "/"));
  return path.starts_with('/') ? "/" + joined : joined;
}

// The '/' check stops a sibling from matching: with base "/w", "/w/x" is below it but "/w2" is
// not.
bool at_or_below(const std::string& path, const std::string& base) {
  if (path == base) return true;
  if (base == "/") return path.starts_with('/');
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

}  // namespace

std::vector<ForeignInstall> foreign_installs(const fs::path& file, const paths::AbsPath& workspace) {
  auto text = read_text_file(file);
  if (!text) return {};
  auto raw = json::read_text<RawInstalledPlugins>(*text);
  if (!raw) return {};
  // Both sides are made canonical, so a workspace reached through a link still matches its
  // recorded project path.
  const std::string root = canonical_or_plain(workspace.str());
  std::vector<ForeignInstall> out;
  for (const auto& [key, installs] : raw->plugins) {
    // "fromcache@market" gives "fromcache"; a key without '@' is used whole.
    const std::string name = key.substr(0, key.find('@'));
    for (const RawInstall& install : installs) {
      std::optional<std::string> project;
      // An empty project path counts as none.
      if (install.project_path && !install.project_path->empty()) project = install.project_path;
      const bool scoped = install.scope && (*install.scope == "local" || *install.scope == "project");
      if (scoped && !project) continue;
      // A project path restricts even a user-scoped install to workspaces at or below it.
      if (project && !at_or_below(root, canonical_or_plain(*project))) continue;
      if (!install.install_path.starts_with('/')) continue;
      struct stat st {};
      // An install path that `stat` cannot reach (following links), such as a removed cache
      // directory, is skipped.
      if (::stat(install.install_path.c_str(), &st) != 0) continue;
      auto path = paths::AbsPath::from_bytes(install.install_path);
      if (!path) continue;
      out.push_back(ForeignInstall{name, std::move(*path)});
    }
  }
  return out;
}

}  // namespace vesk::plugin
