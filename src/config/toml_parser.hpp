// The TOML 1.1 parser behind every configuration file: text in, the root table
// of toml_value.hpp out, or the first fault with its place and the text (so the
// error renders with its line). Called by the record reading in toml_reader.hpp
// and by tests; nothing else parses TOML.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "config/toml_error.hpp"
#include "config/toml_value.hpp"

namespace vesk::config::toml {

// The deepest nesting of tables and arrays (headers, dotted keys, inline
// values alike, counted from the root) that parse() accepts. Every walk over a
// Value relies on it: none of them can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses one document. The text must be UTF-8. A key given twice in one table
// (directly, through a dotted key or by a second header) fails with
// "duplicate key" at its second occurrence. The root table spans the text.
std::expected<Value, Error> parse(std::string_view text);

}  // namespace vesk::config::toml
