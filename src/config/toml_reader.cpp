/*
 * Reads typed settings out of parsed TOML values and words every fault in one fixed style, such as
 * "invalid type: string \"x\", expected u32". The scalar readers check kind and range. An integer
 * past 128 bits, or a float past the double range, becomes an overflow error that replaces any
 * other. match_word and read_word map text to an index in a word list. read_record runs a list of
 * Fields over a table by key or over an array by position. Inner errors gain a place, if they have
 * none, and their key on the way out.
 */
#include "config/toml_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/toml_integer.hpp"
#include "support/json_node.hpp"

namespace vesk::config::toml {

namespace {

// NaN and the infinities are spelled out. Anything else goes through to_chars in fixed form
// without a precision, so 1000.5 gives "1000.5". 1e3 gives "1000", and ".0" is then added so it
// still reads as a float.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest digits that read back to the same double, never with an exponent.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string integer_text(const Integer& value) {
  // Values that fit 64 bits are named plainly. Wider ones also name the width they need, as in "as
  // u128".
  switch (detail::classify(value)) {
    case detail::Width::i128:
      return fmt::format("integer `{}` as i128", value.decimal());
    case detail::Width::u128:
      return fmt::format("integer `{}` as u128", value.decimal());
    case detail::Width::overflow:
      // Never named in a message (the overflow error stands instead), and its
      // digits may be any number long.
      return "integer";
    default:
      return fmt::format("integer `{}`", value.decimal());
  }
}

// The overflow errors that replace any other about the value.
std::optional<Error> overflow(const Value& value) {
  // Checked first by invalid_type, invalid_value and read_word, so a value too large to keep is
  // reported as overflow whatever the reader wanted.
  if (value.is_integer() && detail::classify(value.as_integer()) == detail::Width::overflow) {
    return Error("integer number overflowed", value.span());
  }
  if (value.is_float() && value.as_float().overflowed) {
    return Error("floating-point number overflowed", value.span());
  }
  return std::nullopt;
}

Read<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view expecting) {
  if (!value.is_integer()) return std::unexpected(invalid_type(value, expecting));
  const Integer& integer = value.as_integer();
  // Only i64 and u64 widths can fit. A negative number fails to_u64, and 300 read as u8 exceeds
  // max; both are an invalid value. A number needing i128 or u128 is reported as the wrong type.
  switch (detail::classify(integer)) {
    case detail::Width::i64:
    case detail::Width::u64: {
      const auto fits = integer.to_u64();
      if (!fits || *fits > max) return std::unexpected(invalid_value(value, expecting));
      return *fits;
    }
    default:
      return std::unexpected(invalid_type(value, expecting));
  }
}

// Plain kind names for read_word's "expected table, found" message, unlike describe(), which
// quotes the value itself.
std::string_view kind_name(const Value& value) {
  switch (value.kind()) {
    case Kind::string:
      return "string";
    case Kind::integer:
      return "integer";
    case Kind::floating:
      return "float";
    case Kind::boolean:
      return "boolean";
    case Kind::datetime:
      return "datetime";
    case Kind::array:
      return "array";
    case Kind::table:
      return "table";
  }
  return "value";
}

}  // namespace

// ---- messages ---------------------------------------------------------------------------

std::string describe(const Value& value) {
  // An array is called "sequence", and both tables and date-times are called "map". This fits
  // read_record, which treats a date-time like a table with one key.
  switch (value.kind()) {
    case Kind::string:
      return "string " + support::json::debug_quoted(value.as_string());
    case Kind::integer:
      return integer_text(value.as_integer());
    case Kind::floating:
      return fmt::format("floating point `{}`", float_text(value.as_float().value));
    case Kind::boolean:
      return fmt::format("boolean `{}`", value.as_boolean());
    case Kind::array:
      return "sequence";
    case Kind::datetime:
    case Kind::table:
      return "map";
  }
  return "value";
}

// Same wording as invalid_value, but for a value of the wrong kind. Both carry the value's span
// unless overflow wins.
Error invalid_type(const Value& value, std::string_view expecting) {
  if (auto error = overflow(value)) return std::move(*error);
  return Error(fmt::format("invalid type: {}, expected {}", describe(value), expecting), value.span());
}

Error invalid_value(const Value& value, std::string_view expecting) {
  if (auto error = overflow(value)) return std::move(*error);
  return Error(fmt::format("invalid value: {}, expected {}", describe(value), expecting), value.span());
}

Error unknown_field(std::string_view key, std::span<const std::string_view> keys, Span place) {
  return Error(fmt::format("unknown field `{}`, expected {}", key, expected_list(keys)), place);
}

// Carries no place. read_record gives it the table's span.
Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

// No place either. read_record gives it the array's span.
Error invalid_length(std::size_t length, std::string_view expecting) {
  return Error(fmt::format("invalid length {}, expected {}", length, expecting));
}

Error unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  return Error(config_types::unknown_variant_message(word, words));
}

// ---- kinds --------------------------------------------------------------------------------

Read<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.as_boolean();
}

Read<std::string> read_string(const Value& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.as_string();
}

Read<paths::AbsPath> read_abs_path(const Value& value) {
  auto text = read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto path = paths::AbsPath::try_from(std::move(*text));
  // The path error carries no span. A caller such as read_record supplies the string's place
  // through at().
  if (!path) return std::unexpected(Error(path.error().message()));
  return std::move(*path);
}

Read<std::uint8_t> read_u8(const Value& value) {
  auto read = read_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!read) return std::unexpected(std::move(read.error()));
  // The cast cannot truncate, because read_unsigned already refused anything above 255.
  return static_cast<std::uint8_t>(*read);
}

Read<std::uint32_t> read_u32(const Value& value) {
  auto read = read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!read) return std::unexpected(std::move(read.error()));
  return static_cast<std::uint32_t>(*read);
}

Read<std::uint64_t> read_u64(const Value& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Bounded at 64 bits whatever the platform's size_t. Only the expected name in messages differs
// from read_u64.
Read<std::uint64_t> read_usize(const Value& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "usize");
}

// ---- enumerated words ---------------------------------------------------------------------

Read<std::size_t> match_word(std::string_view text, std::span<const std::string_view> words) {
  // Exact, case-sensitive comparison in list order. The result is the index of the first match.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return i;
  }
  return std::unexpected(unknown_variant(text, words));
}

// Accepts a bare word, or a table of exactly one key whose value is an empty table or empty array,
// as in mode = { fast = {} }. Overflow is checked first, so it outranks every other complaint.
Read<std::size_t> read_word(const Value& value, std::span<const std::string_view> words) {
  if (auto error = overflow(value)) return std::unexpected(std::move(*error));
  if (value.is_string()) {
    auto word = match_word(value.as_string(), words);
    // match_word knows no place, so the error takes the string's span.
    if (!word) return std::unexpected(std::move(word.error().at(value.span())));
    return *word;
  }
  if (!value.is_table()) return std::unexpected(Error("wanted string or table", value.span()));
  const auto entries = value.entries();
  if (entries.empty()) {
    return std::unexpected(Error("wanted exactly 1 element, found 0 elements", value.span()));
  }
  if (entries.size() > 1) {
    return std::unexpected(Error("wanted exactly 1 element, more than 1 element", value.span()));
  }
  const Entry& entry = entries.front();
  auto word = match_word(entry.key.text, words);
  // The fault lies in the key here, so the key's span is used instead of the value's.
  if (!word) return std::unexpected(std::move(word.error().at(entry.key.span)));
  const Value& inner = entry.value;
  if (inner.is_table()) {
    if (!inner.entries().empty()) return std::unexpected(Error("expected empty table", inner.span()));
  } else if (inner.is_array()) {
    if (!inner.items().empty()) return std::unexpected(Error("expected empty array", inner.span()));
  } else {
    return std::unexpected(Error(fmt::format("expected table, found {}", kind_name(inner)), inner.span()));
  }
  return *word;
}

// ---- records --------------------------------------------------------------------------------

Read<void> read_record(const Value& value, std::string_view name, std::initializer_list<Field> fields) {
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const Field& field : fields) keys.push_back(field.key());
  // Fields and keys share one order, so keys[i] and first[i] always describe the same field.
  const Field* first = fields.begin();

  if (value.is_table()) {
    std::vector<bool> given(fields.size(), false);
    for (const Entry& entry : value.entries()) {
      std::size_t index = 0;
      while (index < keys.size() && keys[index] != entry.key.text) ++index;
      // Linear search. A key not in the list fails at once, naming the fields that were expected.
      if (index == keys.size()) return std::unexpected(unknown_field(entry.key.text, keys, entry.key.span));
      auto read = first[index].read(entry.value);
      // at() sets the value's span only if the inner error has none. under() puts this key in
      // front, so nested records build a path such as a.b, outermost first.
      if (!read) return std::unexpected(std::move(read.error().at(entry.value.span()).under(entry.key.text)));
      given[index] = true;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // In a table, only required fields must appear. Fields of any other class may be absent.
      if (!given[i] && first[i].key_class() == Field::Class::required) {
        return std::unexpected(missing_field(keys[i]).at(value.span()));
      }
    }
    return {};
  }

  if (value.is_array()) {
    const auto items = value.items();
    // Element i feeds field i. In an array, only defaulted fields may be missing. The first
    // missing index equals the element count, so 2 elements for 3 fields, the third not defaulted,
    // gives "invalid length 2, expected struct N with 3 elements".
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i < items.size()) {
        auto read = first[i].read(items[i]);
        // Positional errors gain a place but no key in their path.
        if (!read) return std::unexpected(std::move(read.error().at(items[i].span())));
      } else if (first[i].key_class() != Field::Class::defaulted) {
        return std::unexpected(
            invalid_length(i, fmt::format("struct {} with {} elements", name, keys.size()))
                .at(value.span()));
      }
    }
    return {};  // elements past the last key are dropped unread
  }

  // A date-time is refused as an unknown field named kDateTimeKey, placed at the date-time.
  if (value.is_datetime()) return std::unexpected(unknown_field(kDateTimeKey, keys, value.span()));
  return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

}  // namespace vesk::config::toml
