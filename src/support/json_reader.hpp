// The strict JSON record reader: reads stored records, tool arguments and JSON
// configuration files field by field, with the messages that users and models
// see ("missing field `role`", "duplicate field `type`", "unknown variant ...",
// "invalid type: integer `1`, expected a string", "invalid length ...").
//
// A record type gets a `read_json(const Node&, T&)` overload (found by ADL) that
// lists its fields once; the reader takes care of key order, duplicates,
// unknown keys, missing keys and the array form:
//
//   Read<void> read_json(const Node& node, Usage& out) {
//     return read_record(node, {.expecting = "struct Usage"},
//                        {required("input_tokens", out.input_tokens), ...});
//   }
//   auto usage = read_text<Usage>(line);   // errors carry "at line L column C"
//
// A node that is discarded after it is read can be given up instead
// (`read_record(std::move(node), ...)`, `read_json(std::move(node), out)`):
// its strings are then moved into the record rather than copied, so a stored
// 50 MB reply is held once, not twice, while its line is read. Records with
// large strings add a `read_json(Node&&, T&)` overload; the others are read
// as from a const node.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json_node.hpp"
#include "support/json_value.hpp"

namespace vesk::support::json {

// ---- messages -------------------------------------------------------------

// "invalid type: {node.describe()}, expected {expecting}"
ReadError invalid_type(const Node& node, std::string_view expecting);
// "invalid value: {node.describe()}, expected {expecting}"
ReadError invalid_value(const Node& node, std::string_view expecting);
// "missing field `key`", "duplicate field `key`"
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
// "unknown field `key`, expected one of `a`, `b`" (or "expected `a`", "expected `a` or `b`",
// "there are no fields")
ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected);
// "unknown variant `word`, expected one of ..." (same forms; "there are no variants")
ReadError unknown_variant(std::string_view word, std::span<const std::string_view> expected);
// "invalid length {length}, expected {expecting}"
ReadError invalid_length(std::size_t length, std::string_view expecting);
// Puts `segment` (a key, or "[3]") in front of the error's path.
ReadError&& at_path(ReadError&& error, std::string_view segment);
ReadError&& at_index(ReadError&& error, std::size_t index);
// Gives the error the node's place when it has none yet.
ReadError&& at_node(ReadError&& error, const Node& node);

// ---- scalar and container readers ------------------------------------------

Read<void> read_json(const Node& node, std::string& out);     // "a string"
Read<void> read_json(const Node& node, bool& out);            // "a boolean"
Read<void> read_json(const Node& node, std::uint64_t& out);   // "u64"
Read<void> read_json(const Node& node, std::uint32_t& out);   // "u32"
Read<void> read_json(const Node& node, std::uint16_t& out);   // "u16"
Read<void> read_json(const Node& node, std::uint8_t& out);    // "u8"
Read<void> read_json(const Node& node, std::int64_t& out);    // "i64"
Read<void> read_json(const Node& node, std::int32_t& out);    // "i32"
Read<void> read_json(const Node& node, double& out);          // "f64"; any number
Read<void> read_json(const Node& node, JsonValue& out);       // any value
Read<void> read_json(const Node& node, Node& out);            // any value, kept as a Node
// The same from a node given up: strings are moved out of it.
Read<void> read_json(Node&& node, std::string& out);
Read<void> read_json(Node&& node, JsonValue& out);
Read<void> read_json(Node&& node, Node& out);

// null reads as absent; anything else as a T.
template <class T>
Read<void> read_json(const Node& node, std::optional<T>& out) {
  if (node.is_null()) {
    out.reset();
    return {};
  }
  out.emplace();
  return read_json(node, *out);
}

template <class T>
Read<void> read_json(Node&& node, std::optional<T>& out) {
  if (node.is_null()) {
    out.reset();
    return {};
  }
  out.emplace();
  return read_json(std::move(node), *out);
}

// An array, each element read as a T ("expected a sequence").
template <class T>
Read<void> read_json(const Node& node, std::vector<T>& out) {
  if (!node.is_array()) return std::unexpected(invalid_type(node, "a sequence"));
  out.clear();
  out.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto r = read_json(node[i], out.emplace_back());
    if (!r) return std::unexpected(at_index(std::move(r.error()), i));
  }
  return {};
}
// The same from a node given up: each element is given up in turn.
template <class T>
Read<void> read_json(Node&& node, std::vector<T>& out) {
  if (!node.is_array()) return std::unexpected(invalid_type(node, "a sequence"));
  out.clear();
  out.reserve(node.size());
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto r = read_json(std::move(node[i]), out.emplace_back());
    if (!r) return std::unexpected(at_index(std::move(r.error()), i));
  }
  return {};
}

// An object read as a map ("expected a map"); of a repeated key the last value wins.
template <class T>
Read<void> read_json(const Node& node, std::map<std::string, T, std::less<>>& out) {
  if (!node.is_object()) return std::unexpected(invalid_type(node, "a map"));
  out.clear();
  for (std::size_t i = 0; i < node.size(); ++i) {
    T value{};
    auto r = read_json(node[i], value);
    if (!r) return std::unexpected(at_path(std::move(r.error()), node.key(i)));
    out.insert_or_assign(node.key(i), std::move(value));
  }
  return {};
}

// ---- words and tags -----------------------------------------------------------

// A closed list of words, such as the values of an enumeration.
struct Words {
  std::string_view expecting;  // named in the type error when the value is not a string
  std::span<const std::string_view> words;
};

// A string that is exactly one of the words (byte for byte); gives its index.
Read<std::size_t> read_word(const Node& node, const Words& words);

// The tag of an internally tagged record: the member `tag_key` must occur exactly
// once and hold one of the words. `expecting` names the record for a value that is
// not an object ("internally tagged enum ContentBlock").
Read<std::size_t> read_tag(const Node& node, std::string_view tag_key, const Words& words,
                           std::string_view expecting);

// ---- records --------------------------------------------------------------------

enum class Unknown : std::uint8_t { skip, refuse };

struct Shape {
  // Named in the type error for a value that is neither an object nor (when
  // accepted) an array, e.g. "struct Usage"; the array form's length error
  // says "{expecting} with N elements".
  std::string_view expecting;
  Unknown unknown = Unknown::skip;
  // The record may also be given as an array of its fields in declaration order.
  bool accept_array = false;
  // Keys read by someone else (a variant's tag, an envelope's own keys): they are
  // neither fields nor unknown.
  std::span<const std::string_view> also_known = {};
};

// One key of a record and where its value goes. Fields refer to their targets and
// readers without owning them: build them in the read_record call itself.
class Field {
 public:
  enum class Presence : std::uint8_t { required, optional, defaulted };
  using Thunk = Read<void> (*)(const void* context, const Node& value);
  using TakeThunk = Read<void> (*)(const void* context, Node& value);

  constexpr Field(std::string_view key, Presence presence, const void* context, Thunk read, TakeThunk take = nullptr)
      : key_(key), presence_(presence), context_(context), read_(read), take_(take) {}

  std::string_view key() const noexcept { return key_; }
  Presence presence() const noexcept { return presence_; }
  Read<void> read(const Node& value) const { return read_(context_, value); }
  // Reads a value that is discarded afterwards: its strings may be moved out.
  Read<void> take(Node& value) const { return take_ ? take_(context_, value) : read_(context_, value); }

 private:
  std::string_view key_;
  Presence presence_;
  const void* context_;
  Thunk read_;
  TakeThunk take_;
};

namespace detail {
template <class T>
Read<void> read_into(const void* target, const Node& value) {
  return read_json(value, *static_cast<T*>(const_cast<void*>(target)));
}
template <class T>
Read<void> take_into(const void* target, Node& value) {
  return read_json(std::move(value), *static_cast<T*>(const_cast<void*>(target)));
}
template <class F>
Read<void> call_reader(const void* reader, const Node& value) {
  return (*static_cast<const F*>(reader))(value);
}
template <class F>
concept NodeReader = std::is_invocable_r_v<Read<void>, const F&, const Node&>;
}  // namespace detail

// Must be present; read by the target's read_json.
template <class T>
  requires(!detail::NodeReader<T>)
Field required(std::string_view key, T& target) {
    return Field(key, Field::Presence::required, &target, &detail::read_into<T>, &detail::take_into<T>);
}
// Must be present; read by `reader` (a callable taking the value's Node).
template <detail::NodeReader F>
Field required(std::string_view key, const F& reader) {
  return Field(key, Field::Presence::required, &reader, &detail::call_reader<F>);
}
// May be missing or null: both leave the target empty.
template <class T>
Field optional(std::string_view key, std::optional<T>& target) {
  return Field(key, Field::Presence::optional, &target, &detail::read_into<std::optional<T>>,
               &detail::take_into<std::optional<T>>);
}
template <detail::NodeReader F>
Field optional(std::string_view key, const F& reader) {
  return Field(key, Field::Presence::optional, &reader, &detail::call_reader<F>);
}
// May be missing: the target keeps the default it holds. null is read like any value.
template <class T>
  requires(!detail::NodeReader<T>)
Field defaulted(std::string_view key, T& target) {
    return Field(key, Field::Presence::defaulted, &target, &detail::read_into<T>, &detail::take_into<T>);
}
template <detail::NodeReader F>
Field defaulted(std::string_view key, const F& reader) {
  return Field(key, Field::Presence::defaulted, &reader, &detail::call_reader<F>);
}

// Reads the fields of a record from an object (or an array, when the shape allows).
// Object members are taken in the order written: a field's value is read when its
// key is met, so the first fault in the text is the one reported; a key given twice
// fails ("duplicate field"), an unknown key is skipped or refused as the shape says,
// and after the last member the first missing required field fails.
Read<void> read_record(const Node& node, const Shape& shape, std::initializer_list<Field> fields);
// The same from a node given up: each field's value is given up to its reader.
Read<void> read_record(Node&& node, const Shape& shape, std::initializer_list<Field> fields);

// ---- whole documents -----------------------------------------------------------------

// Parses `text` and reads it as a T; errors are located in the text.
template <class T>
Read<T> read_text(std::string_view text) {
  auto node = parse(text);
  if (!node) return std::unexpected(std::move(node.error()));
  T out{};
  if (auto r = read_json(*node, out); !r) return std::unexpected(std::move(r.error().locate(text)));
  return out;
}

// Reads a value already in memory (tool arguments) as a T; errors have no place.
template <class T>
Read<T> read_value(const nlohmann::ordered_json& value) {
  auto node = from_ordered(value);
  if (!node) return std::unexpected(std::move(node.error()));
  T out{};
  if (auto r = read_json(*node, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace vesk::support::json
