// Catalogs of plugins (`marketplace.json`) in a fetched repository or
// directory: the entries with a usable source, each a git repository or a
// path inside the catalog's own checkout. `vesk plugin add` lists a catalog
// or installs one entry from it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "plugin/plugin_error.hpp"

namespace vesk::plugin {

struct GitPin {
  enum class Kind { Sha, Ref };
  Kind kind;
  std::string text;
};

struct EntrySource {
  struct Git {
    std::string url;
    std::optional<GitPin> pin;
  };
  struct Path {
    std::string path;
  };
  std::variant<Git, Path> from;
};

struct MarketplaceEntry {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  EntrySource source;
  std::optional<std::string> homepage;
};

struct Marketplace {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::vector<MarketplaceEntry> entries;
  std::vector<std::string> unsourced;

  // Nothing when the directory holds no catalog file. The catalog file must
  // lie inside `dir` (no link out of a fetched checkout).
  static std::expected<std::optional<Marketplace>, PluginError> load(const std::filesystem::path& dir);
  const MarketplaceEntry* get(std::string_view name) const;
};

}  // namespace vesk::plugin
