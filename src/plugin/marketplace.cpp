/*
 * Finds a plugin catalog in a directory, reads it, and splits its entries into those with a usable
 * source and the names of those without. load tries three file locations in order and checks that
 * the first one present resolves inside the canonical directory. It then parses the file into the
 * Raw structs through read_record and hands each entry's raw source node to classify. Entries keep
 * their file order, duplicates included, and get returns the first entry with a given name.
 */
#include "plugin/marketplace.hpp"

#include "plugin/component_files.hpp"
#include "support/json_reader.hpp"

namespace vesk::plugin {

namespace json = support::json;

namespace {

struct RawOwner {
  std::optional<std::string> name;
};

json::Read<void> read_json(const json::Node& node, RawOwner& out) {
  return json::read_record(node, {.expecting = "struct Owner"}, {json::optional("name", out.name)});
}

struct RawEntry {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<json::Node> source;
  std::optional<std::string> homepage;
};

json::Read<void> read_json(const json::Node& node, RawEntry& out) {
  // Keeps the source node whatever its type, so an odd source such as 3 does not fail the whole
  // catalog; classify decides later, and the entry lands in unsourced.
  auto source = [&out](const json::Node& value) -> json::Read<void> {
    out.source = value;
    return {};
  };
  return json::read_record(node, {.expecting = "struct RawEntry"},
                           {json::required("name", out.name), json::optional("version", out.version),
                            json::optional("description", out.description), json::defaulted("source", source),
                            json::optional("homepage", out.homepage)});
}

struct RawMarketplace {
  std::string name;
  std::optional<std::string> description;
  std::optional<RawOwner> owner;
  std::vector<RawEntry> plugins;
};

json::Read<void> read_json(const json::Node& node, RawMarketplace& out) {
  return json::read_record(node, {.expecting = "struct RawMarketplace"},
                           {json::required("name", out.name), json::optional("description", out.description),
                            json::optional("owner", out.owner), json::defaulted("plugins", out.plugins)});
}

// A member of another type counts as absent, so {"url":3,"path":"p"} is classified as a path.
std::optional<std::string> string_member(const json::Node& object, std::string_view key) {
  const json::Node* value = object.find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// url wins over path, and sha wins over ref: {"url":"u","sha":"s","ref":"r"} gives git u pinned to
// sha s. An object with neither url nor path, such as {"source":"github","repo":"x/y"}, gives
// nothing.
std::optional<EntrySource> classify(const std::optional<json::Node>& source) {
  if (!source) return std::nullopt;
  if (source->is_string()) return EntrySource{EntrySource::Path{source->as_string()}};
  if (!source->is_object()) return std::nullopt;
  if (auto url = string_member(*source, "url")) {
    std::optional<GitPin> pin;
    if (auto sha = string_member(*source, "sha")) {
      pin = GitPin{GitPin::Kind::Sha, *sha};
    } else if (auto ref = string_member(*source, "ref")) {
      pin = GitPin{GitPin::Kind::Ref, *ref};
    }
    return EntrySource{EntrySource::Git{*url, pin}};
  }
  if (auto path = string_member(*source, "path")) return EntrySource{EntrySource::Path{*path}};
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<Marketplace>, PluginError> Marketplace::load(const std::filesystem::path& dir) {
  // The first candidate that exists decides: a broken file here is an error even when a later
  // candidate is valid.
  for (const char* candidate : {".vesk-plugin/marketplace.json", ".claude-plugin/marketplace.json", "marketplace.json"}) {
    const std::filesystem::path file = dir / candidate;
    // A link to a regular file passes this test; it is the containment check below that refuses
    // one leading outside the directory.
    if (!regular_file_at(file)) continue;
    std::error_code ec;
    // The directory is resolved first so that containment is judged against its real location
    // rather than a path running through links.
    const auto root = std::filesystem::canonical(dir, ec);
    if (ec) return std::unexpected(PluginError::read_errno(dir.string(), ec.value()));
    auto root_path = paths::AbsPath::from_bytes(root.string());
    if (!root_path) return std::unexpected(PluginError::escape("marketplace", root.string()));
    auto contained_file = contained(*root_path, file, "marketplace", true);
    if (!contained_file) return std::unexpected(std::move(contained_file.error()));
    auto text = read_text_file(contained_file->str());
    if (!text) return std::unexpected(std::move(text.error()));
    // Parse failures, including a missing name or a non-object owner, are reported as a JSON error
    // naming the candidate path, not the resolved one.
    auto raw = json::read_text<RawMarketplace>(*text);
    if (!raw) return std::unexpected(PluginError::json(file.string(), raw.error().to_string()));
    // Only the owner's name is kept.
    Marketplace out{raw->name, raw->description, raw->owner ? raw->owner->name : std::nullopt, {}, {}};
    for (auto& entry : raw->plugins) {
      auto source = classify(entry.source);
      if (!source) {
        out.unsourced.push_back(entry.name);
        continue;
      }
      out.entries.push_back(MarketplaceEntry{entry.name, entry.version, entry.description, std::move(*source),
                                             entry.homepage});
    }
    return std::optional<Marketplace>(std::move(out));
  }
  // No candidate being present is not an error: the caller gets an empty optional.
  return std::optional<Marketplace>();
}

// Linear search in file order, so when names repeat the earliest sourced entry wins.
const MarketplaceEntry* Marketplace::get(std::string_view name) const {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace vesk::plugin
