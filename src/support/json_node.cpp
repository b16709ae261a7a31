/*
 * Implements Node, the JSON tree that keeps object members in order with duplicates, and its
 * conversions to and from nlohmann::ordered_json. The factories set kind_ and one union field or
 * the text, and push_back and add_member grow items_ and keys_ in step so that key(i) names
 * items_[i]. from_ordered_at builds Nodes recursively, counting container depth against kMaxDepth.
 * ordered_from goes the other way, copying from a const node or moving out of one given up.
 * describe and debug_quoted, helped by float_text and prints, produce the value names used in
 * error messages.
 */
#include "support/json_node.hpp"

#include <cmath>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/utf8.hpp"

namespace vesk::support::json {

namespace {

using ordered_json = nlohmann::ordered_json;

// Characters that a debug form shows escaped: controls, separators other than
// the plain space, invisible format characters and private-use code points.
bool prints(char32_t cp) {
  // Any code point not listed in these ranges prints as itself, U+FFFD included.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
  if ((cp >= 0x205F && cp <= 0x2064) || cp == 0x3000 || cp == 0xFEFF) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  return true;
}

// Shortest text that reads back as the same double, always with a fraction or
// an exponent so that it cannot be mistaken for an integer.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // "{}" gives the shortest round-trip text, e.g. "100" for 100.0, which gains ".0" below; an
  // exponent form goes through the next branch instead.
  std::string s = fmt::format("{}", d);
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    // The exponent loses a '+' sign and its leading zeros but keeps '-', so "1e+300" becomes
    // "1e300" and "2.5e-05" would become "2.5e-5".
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  // Only plain digits gain ".0", e.g. "-0" becomes "-0.0"; an exponent form such as "5e-324" is
  // returned without it.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

Read<Node> from_ordered_at(const ordered_json& value, std::size_t depth) {
  using vt = nlohmann::json::value_t;
  switch (value.type()) {
    case vt::null:
    case vt::discarded:
      return Node();
    case vt::boolean:
      return Node::boolean(value.get<bool>());
    case vt::number_unsigned:
      return Node::number_unsigned(value.get<std::uint64_t>());
    case vt::number_integer: {
      auto i = value.get<std::int64_t>();
      // Non-negative values stored as number_integer are folded into number_unsigned, so every
      // non-negative integer gets that one kind.
      return i >= 0 ? Node::number_unsigned(static_cast<std::uint64_t>(i)) : Node::number_integer(i);
    }
    case vt::number_float:
      return Node::number_float(value.get<double>());
    case vt::string:
      return Node::string(value.get_ref<const std::string&>());
    case vt::binary:
      // A byte array has no JSON form, so it is refused rather than converted.
      return std::unexpected(ReadError("invalid type: byte array, expected a JSON value"));
    case vt::array:
    case vt::object:
      break;
  }
  // The check comes after the scalar cases, so only containers count: the top container is at
  // depth 0, 128 nested containers pass, and a 129th fails.
  if (depth >= kMaxDepth) return std::unexpected(ReadError("recursion limit exceeded"));
  Node out = value.is_array() ? Node::array() : Node::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto child = from_ordered_at(*it, depth + 1);
    // The first failing child's error is passed up unchanged, with no path or offset added.
    if (!child) return child;
    if (value.is_array()) {
      out.push_back(std::move(*child));
    } else {
      out.add_member(it.key(), std::move(*child));
    }
  }
  return out;
}

}  // namespace

std::string ReadError::to_string() const {
  // line stays 0 until locate() runs, so an error that was never located prints only its message.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

ReadError& ReadError::locate(std::string_view text) {
  if (!offset) return *this;
  std::size_t end = std::min(*offset, text.size());
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = end - line_start;
  return *this;
}

Node Node::boolean(bool value) {
  Node n;
  n.kind_ = Kind::boolean;
  // Only this union member is set; the accessors for the other kinds read meaningless bits.
  n.scalar_.boolean = value;
  return n;
}

Node Node::number_unsigned(std::uint64_t value) {
  Node n;
  n.kind_ = Kind::number_unsigned;
  n.scalar_.u = value;
  return n;
}

Node Node::number_integer(std::int64_t value) {
  Node n;
  n.kind_ = Kind::number_integer;
  n.scalar_.i = value;
  return n;
}

Node Node::number_float(double value) {
  Node n;
  n.kind_ = Kind::number_float;
  n.scalar_.d = value;
  return n;
}

Node Node::string(std::string value) {
  Node n;
  n.kind_ = Kind::string;
  n.text_ = std::move(value);
  return n;
}

Node Node::array() {
  Node n;
  n.kind_ = Kind::array;
  return n;
}

Node Node::object() {
  Node n;
  n.kind_ = Kind::object;
  return n;
}

double Node::as_double() const noexcept {
  switch (kind_) {
    case Kind::number_unsigned:
      return static_cast<double>(scalar_.u);
    case Kind::number_integer:
      return static_cast<double>(scalar_.i);
    case Kind::number_float:
      return scalar_.d;
    default:
      return 0.0;
  }
}

const Node* Node::find(std::string_view key) const noexcept {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // Returns the first of any repeated keys; an array has no keys_, so find on it always returns
    // null.
    if (keys_[i] == key) return &items_[i];
  }
  return nullptr;
}

Node& Node::push_back(Node element) {
  items_.push_back(std::move(element));
  // The returned reference is valid only until the next push_back or add_member, which may
  // reallocate items_.
  return items_.back();
}

Node& Node::add_member(std::string key, Node value) {
  keys_.push_back(std::move(key));
  items_.push_back(std::move(value));
  return items_.back();
}

std::string Node::describe() const {
  switch (kind_) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return scalar_.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::number_unsigned:
      return fmt::format("integer `{}`", scalar_.u);
    case Kind::number_integer:
      return fmt::format("integer `{}`", scalar_.i);
    case Kind::number_float:
      // float_text keeps a float from looking like an integer, so 100.0 is named "floating point
      // `100.0`".
      return fmt::format("floating point `{}`", float_text(scalar_.d));
    case Kind::string:
      return "string " + debug_quoted(text_);
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  // Reached only if kind_ holds a value outside the enum.
  return "value";
}

template <class Self>
ordered_json Node::ordered_from(Self& self) {
  // Self is Node when called from the rvalue to_ordered and const Node from the lvalue one; take
  // chooses between moving and copying strings and keys.
  constexpr bool take = !std::is_const_v<Self>;
  auto child = [](auto& node) {
    if constexpr (take) {
      return ordered_from(node);
    } else {
      return ordered_from(std::as_const(node));
    }
  };
  switch (self.kind_) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return self.scalar_.boolean;
    case Kind::number_unsigned:
      return self.scalar_.u;
    case Kind::number_integer:
      return self.scalar_.i;
    case Kind::number_float:
      return self.scalar_.d;
    case Kind::string:
      if constexpr (take) {
        return std::move(self.text_);
      } else {
        return self.text_;
      }
    case Kind::array: {
      ordered_json out = ordered_json::array();
      auto& elements = out.get_ref<ordered_json::array_t&>();
      elements.reserve(self.items_.size());
      for (auto& item : self.items_) elements.push_back(child(item));
      return out;
    }
    case Kind::object:
      break;
  }
  ordered_json out = ordered_json::object();
  auto& members = out.get_ref<ordered_json::object_t&>();
  // ordered_map finds keys by a linear search; only pay for it when a key repeats.
  bool repeats = false;
  if (self.keys_.size() > 1) {
    std::unordered_set<std::string_view> seen;
    for (const auto& key : self.keys_) {
      // The set holds views into keys_, which are moved out only after the set has gone out of
      // scope.
      if (!seen.insert(key).second) {
        repeats = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < self.keys_.size(); ++i) {
    if (repeats) {
      // operator[] finds the first entry for a repeated key and overwrites it, so
      // {"b":1,"a":2,"b":3} becomes {"b":3,"a":2}.
      members[self.keys_[i]] = child(self.items_[i]);
    } else {
      using Base = std::vector<std::pair<const std::string, ordered_json>>;
      if constexpr (take) {
        // Appending to ordered_map's underlying vector skips its linear lookup for each key; this
        // is correct only because the scan proved every key unique.
        static_cast<Base&>(members).emplace_back(std::move(self.keys_[i]), child(self.items_[i]));
      } else {
        static_cast<Base&>(members).emplace_back(self.keys_[i], child(self.items_[i]));
      }
    }
  }
  return out;
}

ordered_json Node::to_ordered() const& { return ordered_from(*this); }

ordered_json Node::to_ordered() && { return ordered_from(*this); }

Read<ordered_json> parse_ordered(std::string_view text) {
  auto node = parse(text);
  if (!node) return std::unexpected(std::move(node.error()));
  // The parsed Node is not used again, so the moving overload is taken.
  return std::move(*node).to_ordered();
}

Read<Node> from_ordered(const ordered_json& value) { return from_ordered_at(value, 0); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    // Bytes that are not UTF-8 show as U+FFFD, one for each ill-formed run.
    char32_t cp = 0xFFFD;
    // On ill-formed bytes the whole run is skipped, and one U+FFFD is written for it.
    if (auto decoded = utf8::decode_at(text, i)) {
      cp = decoded->code_point;
      i += decoded->length;
    } else {
      i += utf8::invalid_run_length(text, i);
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (prints(cp)) {
          utf8::append(out, cp);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vesk::support::json
