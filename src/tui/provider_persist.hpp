// Writing a provider switch back to the user's configuration file, so the
// next start opens on the route the person chose. Called by the reducer when
// the conversation reports the switch.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_error.hpp"
#include "config/config_file.hpp"
#include "paths/abs_path.hpp"

namespace vesk::tui {

// Sets `provider` in <home>/config.toml and `model` to `model`, removing the
// key when there is none; every other key keeps its value. A missing file
// counts as empty; one that cannot be read or parsed is left alone.
std::expected<void, config::ConfigError> persist_provider_switch(const paths::AbsPath& home, std::string_view route,
                                                                 const std::optional<std::string>& model);

// Applies `change` to the record read from <home>/config.toml and writes the
// whole record back; the same rules as above. A linked file is written at
// the link's target and the link stays.
std::expected<void, config::ConfigError> persist_config_change(const paths::AbsPath& home,
                                                               const std::function<void(config::ConfigFile&)>& change);

}  // namespace vesk::tui
