/*
 * Thin adapters over the shared JSON reader. Record reading fixes the reader's options (unknown
 * keys skipped, array form allowed) and adds its own length check. Sizes come only from unsigned
 * numbers, and the single-value check passes on the parser's error text.
 */
#include "wire/frame_json.hpp"

#include <limits>

#include <fmt/format.h>

namespace vesk::wire::frame_json {

namespace json = support::json;

json::Read<void> read_struct(const json::Node& node, std::string_view expecting,
                             std::initializer_list<json::Field> fields) {
  // Only a too-short array is refused here; two elements against three fields reports length 2 for
  // "… with 3 elements".
  if (node.is_array() && node.size() < fields.size()) {
    return std::unexpected(json::at_node(
        json::invalid_length(node.size(), fmt::format("{} with {} elements", expecting, fields.size())), node));
  }
  return json::read_record(node, {.expecting = expecting, .unknown = json::Unknown::skip, .accept_array = true},
                           fields);
}

json::Read<void> read_json(const json::Node& node, Size& out) {
  if (node.kind() == json::Node::Kind::number_unsigned &&
      node.as_unsigned() <= std::numeric_limits<std::size_t>::max()) {
    out.value = static_cast<std::size_t>(node.as_unsigned());
    return {};
  }
  // A negative integer has the right type but is out of range, so it gets invalid_value; a float,
  // string or anything else gets invalid_type.
  if (node.kind() == json::Node::Kind::number_integer) {
    return std::unexpected(json::at_node(json::invalid_value(node, "usize"), node));
  }
  return std::unexpected(json::at_node(json::invalid_type(node, "usize"), node));
}

std::optional<std::string> json_value_error(std::string_view text) {
  auto parsed = json::parse(text);
  if (parsed) return std::nullopt;
  return parsed.error().to_string();
}

}  // namespace vesk::wire::frame_json
