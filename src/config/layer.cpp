/*
 * Finds and parses the configuration layers on disk. discover looks at the managed, user and
 * project candidates under the home and workspace paths, reads each one together with its device
 * and inode, and passes the text to parse, which pairs the reader's record with its LayerSource. A
 * project candidate whose identity matches an earlier file is dropped. LayerSource::describe gives
 * the text that leads error messages.
 */
#include "config/layer.hpp"

#include <optional>
#include <utility>

#include "config/config_reader.hpp"
#include "config/state_file.hpp"
#include "support/utf8.hpp"

namespace vesk::config {

namespace {

// Two paths with equal device and inode name the same file, even through a hard link.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace

std::string LayerSource::describe() const {
  if (kind_ == Kind::described) return text_;
  // Path bytes are decoded with replacement, so a path that is not UTF-8 still gives printable
  // text; a described layer's text is returned as it is.
  return support::utf8::decode_lossy(text_);
}

std::expected<ConfigLayer, ConfigError> ConfigLayer::parse(LayerSource source, std::string_view text) {
  auto file = read_config_file(text);
  if (!file) return std::unexpected(ConfigError::parse(source.describe(), std::move(file.error())));
  return ConfigLayer{std::move(*file), std::move(source)};
}

std::expected<std::vector<ConfigLayer>, ConfigError> ConfigLayer::discover(const paths::AbsPath& home,
                                                                           const paths::AbsPath& workspace) {
  auto in_home = [&](std::string_view name) { return *home.join(name); };
  // This order is the layer order, and the merge lets later layers override earlier ones.
  std::pair<paths::AbsPath, LayerSource (*)(paths::AbsPath)> candidates[] = {
      {in_home("managed-config.toml"), &LayerSource::managed},
      {in_home("config.toml"), &LayerSource::user},
      {*workspace.join(".vesk/config.toml"), &LayerSource::project},
  };
  std::vector<ConfigLayer> layers;
  std::vector<FileIdentity> seen;
  for (auto& [path, make_source] : candidates) {
    auto file = read_state_file_with_identity(path.str());
    // Only a real read failure is an error here; a missing file comes back as an empty optional
    // and is skipped on the next line.
    if (!file)
      return std::unexpected(ConfigError::read(support::utf8::decode_lossy(path.str()), file.error()));
    if (!file->has_value()) continue;
    FileText& found = **file;
    const FileIdentity identity{found.device, found.inode};
    LayerSource source = make_source(std::move(path));
    // Reading the user's own file a second time as a project layer would hold
    // it to the project restrictions and report its values under two names.
    bool already_read = false;
    for (const auto& seen_identity : seen) already_read = already_read || seen_identity == identity;
    // Only a project duplicate is dropped; a user file that is the managed file is still read as
    // its own layer.
    if (already_read && source.is_project()) continue;
    seen.push_back(identity);
    auto layer = parse(std::move(source), found.text);
    // A parse failure ends discovery with no partial list.
    if (!layer) return std::unexpected(std::move(layer.error()));
    layers.push_back(std::move(*layer));
  }
  return layers;
}

}  // namespace vesk::config
