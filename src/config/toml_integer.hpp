// Exact integer arithmetic for TOML integers kept as written: the magnitude up
// to 128 bits and the width class a reader sorts a value into. Internal to the
// TOML reader of the configuration component.
#pragma once

#include <cstdint>
#include <string>

#include "config/toml_value.hpp"

namespace vesk::config::toml::detail {

// The widths an integer can be classified into, narrowest first.
enum class Width : std::uint8_t { i64, u64, i128, u128, overflow };

struct Magnitude {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool overflow = false;  // more than 128 bits
};

Magnitude magnitude(const Integer& value);
Width classify(const Integer& value);
// The value in decimal; meaningless when the magnitude overflowed.
std::string decimal(bool negative, const Magnitude& m);

}  // namespace vesk::config::toml::detail
