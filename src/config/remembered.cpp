#include "config/remembered.hpp"

#include "config/config.hpp"
#include "config/state_file.hpp"
#include "config/toml_reader.hpp"
#include "config/toml_writer.hpp"
#include "support/utf8.hpp"

namespace vesk::config::remembered {

paths::AbsPath models_path(const paths::AbsPath& home) { return *home.join("state/models.toml"); }

std::map<std::string, std::string, std::less<>> load(const paths::AbsPath& home) {
  auto text = read_state_file(models_path(home).str());
  if (!text || !*text) return {};
  auto models = toml::read_document(
      **text, [](const toml::Value& root) { return toml::read_map(root, toml::read_string); });
  if (!models) return {};
  return std::move(*models);
}

std::optional<std::string> remembered_model(const paths::AbsPath& home, std::string_view provider) {
  const auto models = load(home);
  const auto found = models.find(provider);
  if (found == models.end() || support::utf8::trim_white_space(found->second).empty()) return std::nullopt;
  return found->second;
}

std::optional<std::string> remembered_model(const Config& config, std::string_view provider) {
  return remembered_model(config.layout.home, provider);
}

std::expected<void, ConfigError> remember_model(const paths::AbsPath& home, std::string_view provider,
                                                std::string_view model) {
  if (support::utf8::trim_white_space(model).empty()) return {};
  auto models = load(home);
  if (auto found = models.find(provider); found != models.end() && found->second == model) return {};
  models.insert_or_assign(std::string(provider), std::string(model));

  toml::Writer w;
  for (const auto& [name, chosen] : models) w.root().text(name, chosen);
  const paths::AbsPath path = models_path(home);
  auto written = write_state_file(path.str(), w.render());
  if (!written) return std::unexpected(ConfigError::read(path.str(), written.error()));
  return {};
}

}  // namespace vesk::config::remembered
