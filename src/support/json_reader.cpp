/*
 * Turns a parsed Node tree into typed values and reports, on failure, a ReadError that names the
 * wrong node. The scalar read_json overloads check the node's kind and range, and read_word and
 * read_tag map strings to variant indices. read_record matches a record's fields by key, or by
 * position when an array is accepted. As an error returns outward, each level calls at_path or
 * at_index to add its segment at the front, so the outermost segment comes first. at_node keeps
 * the offset of the deepest node that set one. Overloads taking Node&& move strings and subtrees
 * out, while the const overloads copy them.
 */
#include "support/json_reader.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vesk::support::json {

namespace {

// Builds the "expected" part of a message. For {"a","b","c"} it gives "expected one of `a`, `b`,
// `c`", and for an empty list it gives the caller's `none` text as it is.
std::string one_of(std::span<const std::string_view> names, std::string_view none) {
  switch (names.size()) {
    case 0:
      return std::string(none);
    case 1:
      return fmt::format("expected `{}`", names[0]);
    case 2:
      return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

ReadError error_at(std::string message, const Node& node) {
  return ReadError(std::move(message), node.offset());
}

// A number_integer node is refused as an invalid value, not an invalid type, while floats and
// other kinds are refused as invalid types. Unsigned values are checked against U's maximum, so
// 300 read into u8 fails.
template <class U>
Read<void> read_unsigned(const Node& node, U& out, std::string_view name) {
  switch (node.kind()) {
    case Node::Kind::number_unsigned:
      if (node.as_unsigned() > std::numeric_limits<U>::max()) {
        return std::unexpected(invalid_value(node, name));
      }
      out = static_cast<U>(node.as_unsigned());
      return {};
    case Node::Kind::number_integer:
      return std::unexpected(invalid_value(node, name));
    default:
      return std::unexpected(invalid_type(node, name));
  }
}

// The maximum is widened to uint64 before comparing. So 2147483648 as an unsigned node is refused
// for i32, while 2147483647 passes.
template <class I>
Read<void> read_signed(const Node& node, I& out, std::string_view name) {
  switch (node.kind()) {
    case Node::Kind::number_unsigned:
      if (node.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return std::unexpected(invalid_value(node, name));
      }
      out = static_cast<I>(node.as_unsigned());
      return {};
    case Node::Kind::number_integer:
      if (node.as_integer() < std::numeric_limits<I>::min()) {
        return std::unexpected(invalid_value(node, name));
      }
      out = static_cast<I>(node.as_integer());
      return {};
    default:
      return std::unexpected(invalid_type(node, name));
  }
}

bool contains(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

ReadError invalid_type(const Node& node, std::string_view expecting) {
  return error_at(fmt::format("invalid type: {}, expected {}", node.describe(), expecting), node);
}

ReadError invalid_value(const Node& node, std::string_view expecting) {
  return error_at(fmt::format("invalid value: {}, expected {}", node.describe(), expecting), node);
}

ReadError missing_field(std::string_view key) { return ReadError(fmt::format("missing field `{}`", key)); }

ReadError duplicate_field(std::string_view key) {
  return ReadError(fmt::format("duplicate field `{}`", key));
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  return ReadError(fmt::format("unknown field `{}`, {}", key, one_of(expected, "there are no fields")));
}

ReadError unknown_variant(std::string_view word, std::span<const std::string_view> expected) {
  return ReadError(fmt::format("unknown variant `{}`, {}", word, one_of(expected, "there are no variants")));
}

ReadError invalid_length(std::size_t length, std::string_view expecting) {
  return ReadError(fmt::format("invalid length {}, expected {}", length, expecting));
}

// Prepends a key to the path. An empty path becomes "user", "id" becomes "user.id", and "[0]"
// becomes "user[0]" with no dot.
ReadError&& at_path(ReadError&& error, std::string_view segment) {
  if (error.path.empty()) {
    error.path = std::string(segment);
  } else if (error.path.front() == '[') {
    error.path.insert(0, segment);
  } else {
    error.path.insert(0, std::string(segment) + ".");
  }
  return std::move(error);
}

// Prepends an index. "name" becomes "[3].name", "[1]" becomes "[3][1]", and an empty path becomes
// "[3]".
ReadError&& at_index(ReadError&& error, std::size_t index) {
  if (!error.path.empty() && error.path.front() != '[') error.path.insert(0, ".");
  error.path.insert(0, fmt::format("[{}]", index));
  return std::move(error);
}

// Sets the offset only when none is set yet, so a location given deeper in the tree survives the
// outer levels.
ReadError&& at_node(ReadError&& error, const Node& node) {
  if (!error.offset) error.offset = node.offset();
  return std::move(error);
}

Read<void> read_json(const Node& node, std::string& out) {
  if (!node.is_string()) return std::unexpected(invalid_type(node, "a string"));
  out = node.as_string();
  return {};
}

Read<void> read_json(const Node& node, bool& out) {
  if (!node.is_boolean()) return std::unexpected(invalid_type(node, "a boolean"));
  out = node.as_boolean();
  return {};
}

Read<void> read_json(const Node& node, std::uint64_t& out) { return read_unsigned(node, out, "u64"); }
Read<void> read_json(const Node& node, std::uint32_t& out) { return read_unsigned(node, out, "u32"); }
Read<void> read_json(const Node& node, std::uint16_t& out) { return read_unsigned(node, out, "u16"); }
Read<void> read_json(const Node& node, std::uint8_t& out) { return read_unsigned(node, out, "u8"); }
Read<void> read_json(const Node& node, std::int64_t& out) { return read_signed(node, out, "i64"); }
Read<void> read_json(const Node& node, std::int32_t& out) { return read_signed(node, out, "i32"); }

// Accepts any number kind, including integers, converted through as_double.
Read<void> read_json(const Node& node, double& out) {
  if (!node.is_number()) return std::unexpected(invalid_type(node, "f64"));
  out = node.as_double();
  return {};
}

// Never fails, since any node kind converts to the ordered value.
Read<void> read_json(const Node& node, JsonValue& out) {
  out = JsonValue(node.to_ordered());
  return {};
}

Read<void> read_json(const Node& node, Node& out) {
  out = node;
  return {};
}

// Moves the string out of the node instead of copying it.
Read<void> read_json(Node&& node, std::string& out) {
  if (!node.is_string()) return std::unexpected(invalid_type(node, "a string"));
  out = node.take_string();
  return {};
}

Read<void> read_json(Node&& node, JsonValue& out) {
  out = JsonValue(std::move(node).to_ordered());
  return {};
}

Read<void> read_json(Node&& node, Node& out) {
  out = std::move(node);
  return {};
}

// Returns the index of the first equal word, so words {"a","b"} and "b" give 1. An unknown word is
// placed at the string node.
Read<std::size_t> read_word(const Node& node, const Words& words) {
  if (!node.is_string()) return std::unexpected(invalid_type(node, words.expecting));
  const std::string& word = node.as_string();
  for (std::size_t i = 0; i < words.words.size(); ++i) {
    if (words.words[i] == word) return i;
  }
  return std::unexpected(at_node(unknown_variant(word, words.words), node));
}

// Scans every member so that a second tag key is caught, placed at that second member. A
// non-string tag reads "expected variant identifier", and the tag key is added to the path of any
// error from read_word.
Read<std::size_t> read_tag(const Node& node, std::string_view tag_key, const Words& words,
                           std::string_view expecting) {
  if (!node.is_object()) return std::unexpected(invalid_type(node, expecting));
  const Node* tag = nullptr;
  for (std::size_t i = 0; i < node.size(); ++i) {
    if (node.key(i) != tag_key) continue;
    if (tag) return std::unexpected(at_node(duplicate_field(tag_key), node[i]));
    tag = &node[i];
  }
  if (!tag) return std::unexpected(at_node(missing_field(tag_key), node));
  auto index = read_word(*tag, Words{.expecting = "variant identifier", .words = words.words});
  if (!index) return std::unexpected(at_path(std::move(index.error()), tag_key));
  return index;
}

namespace {

// One field's value from a const node, or given up from a node given up.
Read<void> read_field(const Field& field, const Node& value) { return field.read(value); }
// Chosen by the constness of the node, so read_fields copies from const trees and takes from
// given-up ones.
Read<void> read_field(const Field& field, Node& value) { return field.take(value); }

template <class N>
Read<void> read_fields(N& node, const Shape& shape, std::initializer_list<Field> fields) {
  const std::size_t count = fields.size();
  const Field* field = fields.begin();

  // Positional form: field i reads element i. Element errors come first, and extra elements are
  // refused only after every field has read.
  if (node.is_array() && shape.accept_array) {
    for (std::size_t i = 0; i < count; ++i) {
      // With 3 fields and 2 elements, a required third field gives "invalid length 2, expected …
      // with 3 elements". An optional one is left untouched.
      if (i >= node.size()) {
        if (field[i].presence() == Field::Presence::required) {
          return std::unexpected(
              at_node(invalid_length(node.size(), fmt::format("{} with {} elements", shape.expecting, count)), node));
        }
        continue;
      }
      // A null for an optional field leaves that field as it was.
      if (field[i].presence() == Field::Presence::optional && node[i].is_null()) continue;
      if (auto r = read_field(field[i], node[i]); !r) {
        return std::unexpected(at_node(at_index(std::move(r.error()), i), node[i]));
      }
    }
    if (node.size() > count) {
      return std::unexpected(at_node(invalid_length(node.size(), "fewer elements in array"), node));
    }
    return {};
  }
  if (!node.is_object()) return std::unexpected(invalid_type(node, shape.expecting));

  // Records have a handful of fields: a linear search beats any index here.
  constexpr std::size_t kSmall = 32;
  // Seen flags live in a fixed array up to 32 fields and in a vector above that. `seen` and `mark`
  // choose between them by count.
  bool seen_small[kSmall] = {};
  std::vector<bool> seen_large(count > kSmall ? count : 0, false);
  auto seen = [&](std::size_t i) -> bool { return count > kSmall ? seen_large[i] : seen_small[i]; };
  auto mark = [&](std::size_t i) {
    if (count > kSmall) {
      seen_large[i] = true;
    } else {
      seen_small[i] = true;
    }
  };

  for (std::size_t m = 0; m < node.size(); ++m) {
    const std::string& key = node.key(m);
    std::size_t f = 0;
    while (f < count && field[f].key() != key) ++f;
    if (f == count) {
      // The message lists only the field keys, in declaration order, and not also_known. A key in
      // also_known, or any key when unknowns are not refused, is skipped.
      if (shape.unknown == Unknown::refuse && !contains(shape.also_known, key)) {
        std::vector<std::string_view> expected;
        expected.reserve(count);
        for (const Field& each : fields) expected.push_back(each.key());
        return std::unexpected(at_node(unknown_field(key, expected), node[m]));
      }
      continue;
    }
    // A repeated key is placed at its second member. Marking happens before the null check, so a
    // null optional still counts as seen.
    if (seen(f)) return std::unexpected(at_node(duplicate_field(key), node[m]));
    mark(f);
    if (field[f].presence() == Field::Presence::optional && node[m].is_null()) continue;
    if (auto r = read_field(field[f], node[m]); !r) {
      return std::unexpected(at_node(at_path(std::move(r.error()), key), node[m]));
    }
  }
  // Reports the first missing required field in declaration order, placed at the object itself.
  for (std::size_t f = 0; f < count; ++f) {
    if (!seen(f) && field[f].presence() == Field::Presence::required) {
      return std::unexpected(at_node(missing_field(field[f].key()), node));
    }
  }
  return {};
}

}  // namespace

Read<void> read_record(const Node& node, const Shape& shape, std::initializer_list<Field> fields) {
  return read_fields(node, shape, fields);
}

// The named rvalue is an lvalue here, so N is Node and the non-const read_field, which takes, is
// used.
Read<void> read_record(Node&& node, const Shape& shape, std::initializer_list<Field> fields) {
  return read_fields(node, shape, fields);
}

}  // namespace vesk::support::json
