// A parsed JSON document as the strict record readers see it.
//
// Unlike nlohmann::json, a Node keeps every object member in the order written,
// duplicates included (so a reader can refuse a repeated key), remembers where
// in the text each value ended (for "at line L column C"), and is never deeper
// than kMaxDepth, so nothing that walks it recursively can exhaust the stack.
// Record readers (json_reader.hpp) work on Nodes; parse() makes them from text
// and from_ordered() from a value already in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/json_fwd.hpp"

namespace vesk::support::json {

// The deepest nesting of arrays and objects that parse() and from_ordered()
// accept; one more level fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// A failed parse or read. `message` is the bare text ("missing field `role`");
// to_string() adds the place when the value came from text.
struct ReadError {
  ReadError() = default;
  explicit ReadError(std::string message, std::optional<std::size_t> offset = std::nullopt)
      : message(std::move(message)), offset(offset) {}

  std::string message;
  // Where the fault was found, as a path of keys and indices ("content[2].status");
  // empty at the top level. Kept apart from the message, which is quoted exactly.
  std::string path;
  // Byte offset in the source text just after the value at fault; none for
  // values that did not come from text.
  std::optional<std::size_t> offset;
  // 1-based line and byte column, filled by locate(); 0 when unknown.
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the bare message when the place is unknown.
  std::string to_string() const;
  // Fills line and column from `offset` within `text` (the text the value was parsed from).
  ReadError& locate(std::string_view text);
};

class Node {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    number_unsigned,  // a non-negative integer that fits 64 bits
    number_integer,   // a negative integer that fits 64 bits
    number_float,     // anything else that is a number (fraction, exponent, too large, -0)
    string,
    array,
    object,
  };

  Node() = default;  // null
  static Node boolean(bool value);
  static Node number_unsigned(std::uint64_t value);
  static Node number_integer(std::int64_t value);
  static Node number_float(double value);
  static Node string(std::string value);
  static Node array();
  static Node object();

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_boolean() const noexcept { return kind_ == Kind::boolean; }
  bool is_number() const noexcept {
    return kind_ == Kind::number_unsigned || kind_ == Kind::number_integer || kind_ == Kind::number_float;
  }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }

  // Scalar access; each is only meaningful for its own kind.
  bool as_boolean() const noexcept { return scalar_.boolean; }
  std::uint64_t as_unsigned() const noexcept { return scalar_.u; }
  std::int64_t as_integer() const noexcept { return scalar_.i; }
  double as_float() const noexcept { return scalar_.d; }
  // Numbers of any kind as a double (for readers of floating-point fields).
  double as_double() const noexcept;
  const std::string& as_string() const noexcept { return text_; }
  // The string moved out, for a reader of a node that is discarded after it;
  // the node keeps an empty string.
  std::string take_string() noexcept { return std::move(text_); }

  // Elements of an array or member values of an object, in order.
  std::size_t size() const noexcept { return items_.size(); }
  std::span<const Node> items() const noexcept { return items_; }
  const Node& operator[](std::size_t index) const { return items_[index]; }
  Node& operator[](std::size_t index) { return items_[index]; }
  // The key of the index-th member of an object (keys_.size() == items_.size()).
  const std::string& key(std::size_t index) const { return keys_[index]; }
  // The first member with this key, or null.
  const Node* find(std::string_view key) const noexcept;

  // Building (used by the parser and by tests).
  Node& push_back(Node element);
  Node& add_member(std::string key, Node value);

  std::optional<std::size_t> offset() const noexcept {
    return offset_ == kNoOffset ? std::nullopt : std::optional<std::size_t>(offset_);
  }
  void set_offset(std::size_t offset) noexcept { offset_ = offset; }

  // How the value is named in "invalid type" messages: "null", "boolean `true`",
  // "integer `1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  // The value as an ordered_json: members keep their order; of a repeated key the
  // last value wins, in the place of the first.
  nlohmann::ordered_json to_ordered() const&;
  // The same, with strings and keys moved out of this node rather than copied.
  nlohmann::ordered_json to_ordered() &&;

 private:
  static constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

  // to_ordered() for a const node (copies) or one given up (moves).
  template <class Self>
  static nlohmann::ordered_json ordered_from(Self& self);

  Kind kind_ = Kind::null;
  union Scalar {
    bool boolean;
    std::uint64_t u;
    std::int64_t i;
    double d;
  } scalar_{.u = 0};
  std::size_t offset_ = kNoOffset;
  std::string text_;
  std::vector<Node> items_;
  std::vector<std::string> keys_;
};

// Parses one JSON text: exactly one value with only JSON white space around it,
// strings valid UTF-8, no deeper than kMaxDepth. Errors are located in `text`.
Read<Node> parse(std::string_view text);
// Parses straight to an ordered_json, with the same strictness and depth limit
// (use it for model-made JSON such as tool arguments).
Read<nlohmann::ordered_json> parse_ordered(std::string_view text);
// Takes a value already in memory; fails when it nests deeper than kMaxDepth.
Read<Node> from_ordered(const nlohmann::ordered_json& value);

// A text in the quoted debug form used inside messages: between double quotes,
// with \" \\ \t \r \n \0 and \u{hex} for other characters that do not print.
std::string debug_quoted(std::string_view text);

}  // namespace vesk::support::json
