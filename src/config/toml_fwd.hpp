// Forward declarations of the TOML document and reading error, for headers that
// declare readers of their records without pulling in the reader itself.
#pragma once

#include <expected>

namespace vesk::config::toml {

class Value;
struct Error;

template <class T>
using Read = std::expected<T, Error>;

}  // namespace vesk::config::toml
