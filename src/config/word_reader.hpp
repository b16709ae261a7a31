// Reading one enumerated configuration word (a string, or the only key of a
// table) into its member. Shared by the record readers of this directory.
#pragma once

#include "config-types/vocabulary.hpp"
#include "config/toml_reader.hpp"

namespace vesk::config::detail {

template <class E>
toml::Read<E> read_enum(const toml::Value& value) {
  using V = config_types::Vocabulary<E>;
  auto index = toml::read_word(value, V::accepted);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(V::member_of[*index]);
}

}  // namespace vesk::config::detail
