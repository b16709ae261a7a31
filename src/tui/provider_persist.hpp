// Writing a provider switch back to the user's configuration file, so the
// next start opens on the route the person chose. Called by the reducer when
// the conversation reports the switch.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_error.hpp"
#include "paths/abs_path.hpp"

namespace vesk::tui {

// Sets `provider` in <home>/config.toml and `model` to `model`, removing the
// key when there is none; every other key keeps its value. A missing file
// counts as empty; one that cannot be read or parsed is left alone.
std::expected<void, config::ConfigError> persist_provider_switch(const paths::AbsPath& home, std::string_view route,
                                                                 const std::optional<std::string>& model);

}  // namespace vesk::tui
