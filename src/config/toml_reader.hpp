// Strict reading of configuration records from a parsed TOML document. A
// record is described once, its keys in declared order, and read_record takes
// care of key order, unknown keys, missing keys, the array form and the places
// and key paths of errors. The configuration records (config/, config-types/)
// are read this way and by nothing else:
//
//   toml::Read<MemoryFile> read_memory_file(const toml::Value& value) {
//     MemoryFile out;
//     auto done = toml::read_record(value, "MemoryFile", {
//         toml::optional("dir", out.dir, toml::read_abs_path),
//         toml::optional("summary_max_bytes", out.summary_max_bytes, toml::read_u32),
//         toml::optional("entry_max_bytes", out.entry_max_bytes, toml::read_u32)});
//     if (!done) return std::unexpected(std::move(done.error()));
//     return out;
//   }
//   auto file = toml::read_document(text, read_config_file);  // error renders with carets
//
// Reading takes a value only in its own kind, checks integers against their
// width and does nothing more: bounds and defaults belong to the loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config-types/vocabulary.hpp"
#include "config/toml_error.hpp"
#include "config/toml_fwd.hpp"
#include "config/toml_parser.hpp"
#include "config/toml_value.hpp"
#include "paths/abs_path.hpp"

namespace vesk::config::toml {

// What a reader F (a callable taking const Value&) gives on success.
template <class F>
using ReadType = typename std::invoke_result_t<const F&, const Value&>::value_type;

// `out`, the record a reading filled, once `result` says every field of it
// was read; the reading's error otherwise.
template <class T>
Read<T> done(Read<void> result, T&& out) {
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(out);
}

// The key a date-time shows when a table is expected of it.
inline constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

// ---- messages ----------------------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": how key lists and word lists read.
using config_types::expected_list;

// How a value is named in the two messages below: "string \"x\"", "integer `5`",
// "integer `{}` as i128", "floating point `1000.0`", "boolean `true`", "sequence",
// "map" (tables and date-times). An integer above the unsigned 128-bit range and
// an overflowed float have no name: invalid_type/invalid_value give their
// overflow errors instead.
std::string describe(const Value& value);

// "invalid type: {describe(value)}, expected {expecting}", at the value; or
// "integer number overflowed" / "floating-point number overflowed".
Error invalid_type(const Value& value, std::string_view expecting);
// "invalid value: {describe(value)}, expected {expecting}", at the value.
Error invalid_value(const Value& value, std::string_view expecting);
// "unknown field `{key}`, expected {expected_list(keys)}", at `place`.
Error unknown_field(std::string_view key, std::span<const std::string_view> keys, Span place);
// "missing field `{key}`", without a place.
Error missing_field(std::string_view key);
// "invalid length {length}, expected {expecting}", without a place.
Error invalid_length(std::size_t length, std::string_view expecting);
// "unknown variant `{word}`, expected {expected_list(words)}", without a place.
Error unknown_variant(std::string_view word, std::span<const std::string_view> words);

// ---- kinds ---------------------------------------------------------------------------

Read<bool> read_bool(const Value& value);                // "a boolean"
Read<std::string> read_string(const Value& value);       // "a string", text as given
// A string that is not empty and begins with "/", kept as written. Otherwise
// "expected an absolute path, got {}" without a place: the enclosing key (or
// list's key) places it.
Read<paths::AbsPath> read_abs_path(const Value& value);
Read<std::uint8_t> read_u8(const Value& value);          // "u8"
Read<std::uint32_t> read_u32(const Value& value);        // "u32"
Read<std::uint64_t> read_u64(const Value& value);        // "u64"
Read<std::uint64_t> read_usize(const Value& value);      // "usize"

// An array whose every element `element` reads ("a sequence"). An element's
// error comes out as it is: lists add neither a key nor a place.
template <class F>
Read<std::vector<ReadType<F>>> read_list(const Value& value, const F& element);
// The same as a reader, for a Field: toml::list_of(toml::read_string).
template <class F>
auto list_of(F element) {
  return [element](const Value& value) { return read_list(value, element); };
}

// A table with free keys, every value read by `entry` ("a map"); the names are
// any keys, ordered by bytes. An entry's error gets its name in front of its key
// path and the value's place when it has none. A date-time is refused as a map
// would not be one ("invalid type: map, expected a map").
template <class F>
Read<std::map<std::string, ReadType<F>, std::less<>>> read_map(const Value& value,
                                                                const F& entry);
template <class F>
auto map_of(F entry) {
  return [entry](const Value& value) { return read_map(value, entry); };
}

// ---- enumerated words ---------------------------------------------------------------

// The index of the word equal to `text` byte for byte, or unknown_variant.
Read<std::size_t> match_word(std::string_view text, std::span<const std::string_view> words);

// A word as a string, or as the only key of a table whose value is an empty
// table or array; gives the word's index. Errors: unknown_variant (at the string
// or key), "wanted string or table", "wanted exactly 1 element, found 0
// elements", "wanted exactly 1 element, more than 1 element", "expected empty
// table", "expected empty array", "expected table, found {kind}".
Read<std::size_t> read_word(const Value& value, std::span<const std::string_view> words);

// ---- records -------------------------------------------------------------------------

// One key of a record: its name, its class and what reads its value into the
// record. Build Fields inside the read_record call: they refer to their targets.
class Field {
 public:
  enum class Class : std::uint8_t {
    required,   // missing from a table: "missing field `k`"; the array form must give it
    optional,   // missing from a table: no value; the array form must give it
    defaulted,  // missing anywhere: the target keeps the absence value it holds
  };
  Field(std::string_view key, Class key_class, std::function<Read<void>(const Value&)> read)
      : key_(key), class_(key_class), read_(std::move(read)) {}

  std::string_view key() const noexcept { return key_; }
  Class key_class() const noexcept { return class_; }
  Read<void> read(const Value& value) const { return read_(value); }

 private:
  std::string_view key_;
  Class class_;
  std::function<Read<void>(const Value&)> read_;
};

namespace detail {
template <class T, class F>
std::function<Read<void>(const Value&)> store_into(T& target, F reader) {
  return [&target, reader](const Value& value) -> Read<void> {
    auto read = reader(value);
    if (!read) return std::unexpected(std::move(read.error()));
    target = std::move(*read);
    return {};
  };
}
}  // namespace detail

template <class T, class F>
Field required(std::string_view key, T& target, F reader) {
  return Field(key, Field::Class::required, detail::store_into(target, std::move(reader)));
}
template <class T, class F>
Field optional(std::string_view key, std::optional<T>& target, F reader) {
  return Field(key, Field::Class::optional, detail::store_into(target, std::move(reader)));
}
// Set the target to the key's absence value before reading.
template <class T, class F>
Field defaulted(std::string_view key, T& target, F reader) {
  return Field(key, Field::Class::defaulted, detail::store_into(target, std::move(reader)));
}

// Reads the record named `name` (messages say "struct {name}") from a table, its
// entries in ascending key order, the first fault ending the reading; or from an
// array of its values in declared order ("invalid length N, expected struct
// {name} with K elements" when a key that must be given is not); a date-time is
// the unknown key "$__toml_private_datetime"; anything else the wrong type.
Read<void> read_record(const Value& value, std::string_view name,
                       std::initializer_list<Field> fields);

// ---- documents ------------------------------------------------------------------------

// Parses `text` and reads its root table with `read_root`; the error of either
// carries the text, so that it renders with its line.
template <class F>
auto read_document(std::string_view text, const F& read_root)
    -> std::invoke_result_t<const F&, const Value&> {
  auto root = parse(text);
  if (!root) return std::unexpected(std::move(root.error()));
  auto read = read_root(static_cast<const Value&>(*root));
  if (!read) read.error().document = std::string(text);
  return read;
}

// ---- templates -----------------------------------------------------------------------

template <class F>
Read<std::vector<ReadType<F>>> read_list(const Value& value, const F& element) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<ReadType<F>> out;
  out.reserve(value.items().size());
  for (const Value& item : value.items()) {
    auto read = element(item);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

template <class F>
Read<std::map<std::string, ReadType<F>, std::less<>>> read_map(const Value& value,
                                                                const F& entry) {
  if (!value.is_table()) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, ReadType<F>, std::less<>> out;
  for (const Entry& e : value.entries()) {
    auto read = entry(e.value);
    if (!read) return std::unexpected(std::move(read.error().at(e.value.span()).under(e.key.text)));
    // Entries come sorted, so each insertion lands at the end.
    out.emplace_hint(out.end(), e.key.text, std::move(*read));
  }
  return out;
}

}  // namespace vesk::config::toml
