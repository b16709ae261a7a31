#include "support/json_node.hpp"

#include <cmath>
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
  std::string s = fmt::format("{}", d);
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Maps the parser's own wording onto the short messages our readers use.
std::string syntax_message(std::string_view what) {
  auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
  if (has("missing closing quote")) return "EOF while parsing a string";
  if (has("unexpected end of input")) return "EOF while parsing a value";
  if (has("expected end of input")) return "trailing characters";
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("ill-formed UTF-8")) return "invalid unicode code point";
  if (has("surrogate")) return "lone surrogate in hex escape";
  if (has("'\\u' must be followed") || has("after backslash")) return "invalid escape";
  if (has("number overflow")) return "number out of range";
  if (has("invalid number")) return "invalid number";
  if (has("while parsing object key")) return "key must be a string";
  if (has("while parsing object separator")) return "expected `:`";
  if (has("expected '}'")) return "expected `,` or `}`";
  if (has("expected ']'")) return "expected `,` or `]`";
  return "expected value";
}

// Input iterator over the text that counts what the lexer has consumed, so the
// builder knows where each value ends.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  const char& operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t* consumed_;
};

class Builder {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  Builder(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

  bool null() { return add(Node(), false); }
  bool boolean(bool value) { return add(Node::boolean(value), false); }
  bool number_integer(number_integer_t value) {
    // Only negative numbers arrive here, so 0 was written "-0": a float, not a count.
    return add(value == 0 ? Node::number_float(-0.0) : Node::number_integer(value), true);
  }
  bool number_unsigned(number_unsigned_t value) { return add(Node::number_unsigned(value), true); }
  bool number_float(number_float_t value, const string_t&) { return add(Node::number_float(value), true); }
  bool string(string_t& value) { return add(Node::string(std::move(value)), false); }
  bool binary(binary_t&) { return false; }  // never produced by JSON text

  bool start_object(std::size_t) { return open(Node::object()); }
  bool key(string_t& key) {
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = ReadError(syntax_message(ex.what()), position);
    return false;
  }

  Node take_root() { return std::move(root_); }
  std::optional<ReadError> take_error() { return std::move(error_); }

 private:
  // A number is only known to be over when the lexer has read the character
  // after it; that character is not part of the value.
  std::size_t end_of_number() const {
    std::size_t end = *consumed_;
    if (end > 0 && end <= text_.size()) {
      char last = text_[end - 1];
      if (last == ' ' || last == '\t' || last == '\n' || last == '\r' || last == ',' || last == ']' ||
          last == '}') {
        --end;
      }
    }
    return end;
  }

  Node* place(Node value, bool number) {
    value.set_offset(number ? end_of_number() : *consumed_);
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Node& parent = *stack_.back();
    if (parent.is_object()) return &parent.add_member(std::move(key_), std::move(value));
    return &parent.push_back(std::move(value));
  }

  bool add(Node value, bool number) {
    place(std::move(value), number);
    return true;
  }

  bool open(Node container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = ReadError("recursion limit exceeded", *consumed_);
      return false;
    }
    // Safe to keep: a parent only grows after this child is closed.
    stack_.push_back(place(std::move(container), false));
    return true;
  }

  bool close() {
    stack_.back()->set_offset(*consumed_);
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  Node root_;
  std::vector<Node*> stack_;
  std::string key_;
  std::optional<ReadError> error_;
};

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
      return i >= 0 ? Node::number_unsigned(static_cast<std::uint64_t>(i)) : Node::number_integer(i);
    }
    case vt::number_float:
      return Node::number_float(value.get<double>());
    case vt::string:
      return Node::string(value.get_ref<const std::string&>());
    case vt::binary:
      return std::unexpected(ReadError("invalid type: byte array, expected a JSON value"));
    case vt::array:
    case vt::object:
      break;
  }
  if (depth >= kMaxDepth) return std::unexpected(ReadError("recursion limit exceeded"));
  Node out = value.is_array() ? Node::array() : Node::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto child = from_ordered_at(*it, depth + 1);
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
    if (keys_[i] == key) return &items_[i];
  }
  return nullptr;
}

Node& Node::push_back(Node element) {
  items_.push_back(std::move(element));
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
      return fmt::format("floating point `{}`", float_text(scalar_.d));
    case Kind::string:
      return "string " + debug_quoted(text_);
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

ordered_json Node::to_ordered() const {
  switch (kind_) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return scalar_.boolean;
    case Kind::number_unsigned:
      return scalar_.u;
    case Kind::number_integer:
      return scalar_.i;
    case Kind::number_float:
      return scalar_.d;
    case Kind::string:
      return text_;
    case Kind::array: {
      ordered_json out = ordered_json::array();
      auto& elements = out.get_ref<ordered_json::array_t&>();
      elements.reserve(items_.size());
      for (const Node& item : items_) elements.push_back(item.to_ordered());
      return out;
    }
    case Kind::object:
      break;
  }
  ordered_json out = ordered_json::object();
  auto& members = out.get_ref<ordered_json::object_t&>();
  // ordered_map finds keys by a linear search; only pay for it when a key repeats.
  bool repeats = false;
  if (keys_.size() > 1) {
    std::unordered_set<std::string_view> seen;
    for (const auto& key : keys_) {
      if (!seen.insert(key).second) {
        repeats = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (repeats) {
      members[keys_[i]] = items_[i].to_ordered();
    } else {
      using Base = std::vector<std::pair<const std::string, ordered_json>>;
      static_cast<Base&>(members).emplace_back(keys_[i], items_[i].to_ordered());
    }
  }
  return out;
}

Read<Node> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    // The parser would skip a byte order mark; JSON text may not start with one.
    return std::unexpected(ReadError("expected value", 1).locate(text));
  }
  std::size_t consumed = 0;
  Builder builder(text, &consumed);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  bool ok = ordered_json::sax_parse(first, last, &builder);
  if (auto error = builder.take_error()) return std::unexpected(std::move(error->locate(text)));
  if (!ok) return std::unexpected(ReadError("expected value", consumed).locate(text));
  return builder.take_root();
}

Read<ordered_json> parse_ordered(std::string_view text) {
  auto node = parse(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return node->to_ordered();
}

Read<Node> from_ordered(const ordered_json& value) { return from_ordered_at(value, 0); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    // Bytes that are not UTF-8 show as U+FFFD, one for each ill-formed run.
    char32_t cp = 0xFFFD;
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
