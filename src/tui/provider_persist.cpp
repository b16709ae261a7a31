#include "tui/provider_persist.hpp"

#include <filesystem>

#include "config/writer.hpp"

namespace vesk::tui {

std::expected<void, config::ConfigError> persist_provider_switch(const paths::AbsPath& home, std::string_view route,
                                                                 const std::optional<std::string>& model) {
  auto path = std::filesystem::path(home.str()) / "config.toml";
  auto file = config::load_config_file(path);
  if (!file) return std::unexpected(file.error());
  file->provider = std::string(route);
  file->model = model;
  return config::save_config_file(path, *file);
}

}  // namespace vesk::tui
