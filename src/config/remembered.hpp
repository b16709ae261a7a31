// The model last chosen for each provider, kept in <home>/state/models.toml so
// that a later session on that provider starts with it when the configuration
// names no model. The terminal interface records a pick; the command layer's
// session builder looks one up.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_error.hpp"
#include "paths/abs_path.hpp"

namespace vesk::config {
struct Config;
}

namespace vesk::config::remembered {

// <home>/state/models.toml
paths::AbsPath models_path(const paths::AbsPath& home);

// Provider route → model, in byte order of the routes. Never fails: a missing,
// unreadable or malformed file is the empty map.
std::map<std::string, std::string, std::less<>> load(const paths::AbsPath& home);

// The model remembered for `provider`, exactly as stored; none when nothing
// is, or when what is stored is blank.
std::optional<std::string> remembered_model(const paths::AbsPath& home, std::string_view provider);
std::optional<std::string> remembered_model(const Config& config, std::string_view provider);

// Records `model` (untrimmed) for `provider`. A blank model, or the model
// already recorded, writes nothing. The file is replaced atomically, keeping
// its permission bits (0600 when new). A failure is a Read error naming the
// file, also when writing failed.
std::expected<void, ConfigError> remember_model(const paths::AbsPath& home, std::string_view provider,
                                                std::string_view model);

}  // namespace vesk::config::remembered
