/*
 * Loads the configuration for a workspace root: it requires an absolute root, finds the vesk home,
 * discovers the layers and merges them, and stops at the first error.
 */
#include "config/config.hpp"
#include "config/resolve.hpp"

namespace vesk::config {

std::expected<Config, ConfigError> Config::load(std::string_view workspace_root) {
  auto workspace = paths::AbsPath::from_bytes(workspace_root);
  if (!workspace) return std::unexpected(ConfigError::path(std::move(workspace.error())));
  auto home = vesk_home();
  if (!home) return std::unexpected(std::move(home.error()));
  auto layers = ConfigLayer::discover(*home, *workspace);
  if (!layers) return std::unexpected(std::move(layers.error()));
  return from_layers(HomeLayout{std::move(*home), std::move(*workspace)}, std::move(*layers));
}

}  // namespace vesk::config
