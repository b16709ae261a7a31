// The configuration layers: which files are read (managed, user, project, in
// that order), what each becomes (a ConfigLayer: its record and its source),
// and how a layer is named in messages and by `vesk doctor`.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "config/config_file.hpp"
#include "paths/abs_path.hpp"

namespace vesk::config {

class LayerSource {
 public:
  enum class Kind { managed, user, project, described };

  // <home>/managed-config.toml, <home>/config.toml, <workspace>/.vesk/config.toml.
  static LayerSource managed(paths::AbsPath path) { return {Kind::managed, std::move(path).str()}; }
  static LayerSource user(paths::AbsPath path) { return {Kind::user, std::move(path).str()}; }
  static LayerSource project(paths::AbsPath path) { return {Kind::project, std::move(path).str()}; }
  // A layer that did not come from a file and names itself.
  static LayerSource described(std::string description) { return {Kind::described, std::move(description)}; }

  Kind kind() const { return kind_; }
  bool is_project() const { return kind_ == Kind::project; }
  // The file's path, or the description of a described layer.
  const std::string& path() const { return text_; }
  // The file's path as text (bytes that are not UTF-8 replaced), or the description.
  std::string describe() const;

  bool operator==(const LayerSource&) const = default;

 private:
  LayerSource(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct ConfigLayer {
  ConfigFile file;
  LayerSource source;

  // Reads one file's text; a failure is a Parse error led by the source's
  // description and carrying the reader's rendered message.
  static std::expected<ConfigLayer, ConfigError> parse(LayerSource source, std::string_view text);

  // Reads the three candidate files in order and returns the layers of those
  // that exist. A missing file is skipped; any other failure to read one stops
  // with a Read error naming it. A project file that is the very file of an
  // earlier layer (same device and inode, e.g. vesk started in the user's home
  // with the default home) is not read again: it already counts as that layer.
  static std::expected<std::vector<ConfigLayer>, ConfigError> discover(const paths::AbsPath& home,
                                                                       const paths::AbsPath& workspace);
};

}  // namespace vesk::config
