/*
 * Persists the model picked for each provider as a flat TOML table of strings under the home's
 * state directory. read_models parses the whole file, and load turns any failure into an empty map
 * for lookups. remember_model takes a lock beside the file and rereads it with read_models, so a
 * damaged file stops the write. It rewrites the full map only when the entry changes.
 */
#include "config/remembered.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/state_file.hpp"
#include "config/toml_reader.hpp"
#include "config/toml_writer.hpp"
#include "support/atomic_file.hpp"
#include "support/file_lock.hpp"
#include "support/printable.hpp"
#include "support/utf8.hpp"

namespace vesk::config::remembered {

paths::AbsPath models_path(const paths::AbsPath& home) { return *home.join("state/models.toml"); }

std::expected<Models, ConfigError> read_models(const paths::AbsPath& home) {
  const paths::AbsPath path = models_path(home);
  // A failed read becomes a Read error; an empty optional means the file is absent, which counts
  // as nothing remembered.
  auto text = read_state_file(path.str());
  if (!text) return std::unexpected(ConfigError::read(path.str(), text.error()));
  if (!*text) return Models{};
  // Every top-level value is read as a string; a number or a table there fails the whole file, not
  // just that entry.
  auto models = toml::read_document(
      **text, [](const toml::Value& root) { return toml::read_map(root, toml::read_string); });
  if (!models) {
    const auto place = models.error().line_column();
    // Only the line is appended, and only when the TOML error knows its place.
    const std::string where = place ? fmt::format(" (line {})", place->line) : std::string();
    return std::unexpected(ConfigError::parse(path.str(), models.error().message + where));
  }
  return std::move(*models);
}

Models load(const paths::AbsPath& home) {
  auto models = read_models(home);
  if (!models) return {};
  return std::move(*models);
}

std::optional<std::string> remembered_model(const paths::AbsPath& home, std::string_view provider) {
  const auto models = load(home);
  const auto found = models.find(provider);
  // Blankness is judged on the trimmed text, but the stored value is returned as is, so " m "
  // comes back with its spaces.
  if (found == models.end() || support::utf8::trim_white_space(found->second).empty()) return std::nullopt;
  return found->second;
}

std::optional<std::string> remembered_model(const Config& config, std::string_view provider) {
  return remembered_model(config.layout.home, provider);
}

std::expected<void, ConfigError> remember_model(const paths::AbsPath& home, std::string_view provider,
                                                std::string_view model) {
  // Returns before any directory or lock is made, so a blank choice never creates the file.
  if (support::utf8::trim_white_space(model).empty()) return {};
  const paths::AbsPath path = models_path(home);
  const std::filesystem::path file(path.str());
  if (auto made = support::create_directories(file.parent_path(), 0700); !made) {
    return std::unexpected(ConfigError::read(path.str(), made.error().code));
  }
  // Taken before read_models, so the lock covers the read and comparison as well as the write.
  auto lock = support::lock_beside(file);
  if (!lock) return std::unexpected(ConfigError::read(path.str() + ".lock", lock.error()));
  auto models = read_models(home);
  if (!models) return std::unexpected(std::move(models.error()));
  if (auto found = models->find(provider); found != models->end() && found->second == model) return {};
  models->insert_or_assign(std::string(provider), std::string(model));

  toml::Writer w;
  // The map's ordering writes routes in byte order, e.g. codex before zozi.
  for (const auto& [name, chosen] : *models) w.root().text(name, chosen);
  auto written = write_state_file(path.str(), w.render());
  if (!written) return std::unexpected(ConfigError::read(path.str(), written.error()));
  return {};
}

std::string unusable_file_notice(const ConfigError& error) {
  return fmt::format("vesk: {} — models chosen with /model are not remembered until it is fixed or removed",
                     support::printable(error.message()));
}

}  // namespace vesk::config::remembered
