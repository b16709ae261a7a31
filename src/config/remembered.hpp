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

// Provider route → model, in byte order of the routes.
using Models = std::map<std::string, std::string, std::less<>>;

// The file as it stands: a missing one is the empty map; one that cannot be
// read, or does not hold only route = "model" lines, is an error naming it.
std::expected<Models, ConfigError> read_models(const paths::AbsPath& home);

// As read_models, but never fails: a missing, unreadable or malformed file is
// the empty map. For looking a model up, where a damaged file only means
// nothing is remembered.
Models load(const paths::AbsPath& home);

// The model remembered for `provider`, exactly as stored; none when nothing
// is, or when what is stored is blank.
std::optional<std::string> remembered_model(const paths::AbsPath& home, std::string_view provider);
std::optional<std::string> remembered_model(const Config& config, std::string_view provider);

// Records `model` (untrimmed) for `provider`. A blank model, or the model
// already recorded, writes nothing. The file is replaced atomically, keeping
// its permission bits (0600 when new), under a lock held from the read to the
// rename, so interfaces switching models at once keep every choice. A file
// read_models refuses is left as it is and its error returned: what it held
// is the person's to repair, not ours to drop. Any other failure is a Read
// error naming the file, also when writing failed.
std::expected<void, ConfigError> remember_model(const paths::AbsPath& home, std::string_view provider,
                                                std::string_view model);

// The one-line warning shown when the file could not be used: the error and
// how to get choices remembered again.
std::string unusable_file_notice(const ConfigError& error);

}  // namespace vesk::config::remembered
