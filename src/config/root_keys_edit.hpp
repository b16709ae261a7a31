// Writing a changed record back into the text it was read from, byte for byte
// except the lines that changed. People keep comments, blank lines and their
// own key order in config.toml; the switches that save a choice (model,
// effort, approval policy, provider) must not re-render it. Internal to the
// configuration writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config_file.hpp"

namespace vesk::config::detail {

// `text` with the root keys that differ between `before` (what `text` reads
// as) and `after` replaced, removed or added: a replaced value keeps its line,
// indentation and trailing comment; a removed key loses its line; a new key
// goes beside the present root keys where the writer's fixed order puts it,
// or above the first table. None when anything else differs (a table, a
// provider), or when the text holds a changed key in a form this cannot edit
// safely; the caller then renders the whole record.
std::optional<std::string> edit_root_keys(std::string_view text, const ConfigFile& before, const ConfigFile& after);

}  // namespace vesk::config::detail
