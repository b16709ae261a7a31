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
  auto path = std::filesystem::path(home.str()) / "config.toml";
  // People keep this file in a dotfiles checkout behind a link; the atomic
  // replace would swap the link for a plain file, so write at its target.
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto target = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(config::ConfigError::read(path.string(), ec));
    path = std::move(target);
  }
  auto file = config::load_config_file(path);
  if (!file) return std::unexpected(file.error());
  change(*file);
  return config::save_config_file(path, *file);
}

}  // namespace vesk::tui
