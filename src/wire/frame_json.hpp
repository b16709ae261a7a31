// Reading helpers shared by the three stream decoders: frame records accept
// the object form and, as the JSON reader allows, the array form of all their
// fields; tool arguments are checked to be one JSON value.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_reader.hpp"

namespace vesk::wire::frame_json {

// A record named `expecting` ("struct ChatChunk"): unknown keys skipped, a key
// given twice refused, an array shorter than the field list refused with
// "… with N elements".
support::json::Read<void> read_struct(const support::json::Node& node, std::string_view expecting,
                                      std::initializer_list<support::json::Field> fields);

// An unsigned integer read as a size ("usize" in messages).
struct Size {
  std::size_t value = 0;
};
support::json::Read<void> read_json(const support::json::Node& node, Size& out);

// The reader's message when `text` (already trimmed, not empty) is not exactly
// one JSON value; nothing when it is.
std::optional<std::string> json_value_error(std::string_view text);

}  // namespace vesk::wire::frame_json
