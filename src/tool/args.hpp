// Reading a call's JSON arguments into a tool's argument record. A record has a
// `read_json(const Node&, Args&)` overload built on support::json::read_record
// with args_shape(): an object is read key by key (unknown keys skipped, a
// repeated key refused), an array gives the fields in declaration order. The
// reader's message is what the model reads inside "invalid arguments for ...".
#pragma once

#include <string_view>

#include "support/json_reader.hpp"
#include "support/json_value.hpp"

namespace vesk::tool {

// The record shape of every argument record; `expecting` is "struct <Name>".
constexpr support::json::Shape args_shape(std::string_view expecting) {
  return support::json::Shape{.expecting = expecting, .unknown = support::json::Unknown::skip, .accept_array = true};
}

// Reads `value` as Args; the error's message is the reader's bare text.
template <class Args>
support::json::Read<Args> read_arguments(const support::JsonValue& value) {
  return support::json::read_value<Args>(*value);
}

}  // namespace vesk::tool
