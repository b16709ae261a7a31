/*
 * Writes provider and model changes back to <home>/config.toml by handing a change function to
 * config::update_config_file; persist_provider_switch is persist_config_change with a change that
 * sets the provider and model fields.
 */
#include "tui/provider_persist.hpp"

#include <filesystem>

#include "config/writer.hpp"

namespace vesk::tui {

std::expected<void, config::ConfigError> persist_provider_switch(const paths::AbsPath& home, std::string_view route,
                                                                 const std::optional<std::string>& model) {
  return persist_config_change(home, [&](config::ConfigFile& file) {
    file.provider = std::string(route);
    file.model = model;
  });
}

std::expected<void, config::ConfigError> persist_config_change(const paths::AbsPath& home,
                                                               const std::function<void(config::ConfigFile&)>& change) {
  return config::update_config_file(std::filesystem::path(home.str()) / "config.toml", change);
}

}  // namespace vesk::tui
