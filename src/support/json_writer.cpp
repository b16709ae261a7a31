/*
 * Builds compact JSON text in a string. append_json_string copies runs of plain ASCII whole,
 * escapes quote, backslash and control bytes, passes well-formed UTF-8 through and replaces
 * ill-formed bytes. Writer routes every value through before_value, which adds commas by a stack
 * of per-container "has a member" flags and adds none right after a key. value() walks an nlohmann
 * tree with an explicit stack so depth never costs native stack. Callers must pair each begin with
 * its end and call key before each member value of an object.
 */
#include "support/json_writer.hpp"

#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/utf8.hpp"

namespace vesk::support::json {

namespace {

using ordered_json = nlohmann::ordered_json;

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Plain bytes are printable ASCII other than quote and backslash, 0x7f included.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy the plain run in one go.
      std::size_t j = i + 1;
      while (j < text.size()) {
        const auto d = static_cast<unsigned char>(text[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (auto decoded = utf8::decode_at(text, i)) {
          out.append(text.substr(i, decoded->length));
          i += decoded->length;
          continue;
        } else {
          // Not UTF-8: one U+FFFD per ill-formed run keeps the output valid JSON.
          out += "\xEF\xBF\xBD";
          i += utf8::invalid_run_length(text, i);
          continue;
        }
    }
    ++i;
  }
  out += '"';
}

void Writer::before_value() {
  // A value that follows a key takes no comma, and the key has already marked the object filled.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no enclosing container and so takes no comma. Inside one, every value
  // after the first is preceded by a comma.
  if (!filled_.empty()) {
    if (filled_.back()) out_ += ',';
    filled_.back() = true;
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  filled_.push_back(false);
}

void Writer::end_object() {
  filled_.pop_back();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  filled_.push_back(false);
}

void Writer::end_array() {
  filled_.pop_back();
  out_ += ']';
}

void Writer::key(std::string_view key) {
  // Requires an open object: filled_ must not be empty here.
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  append_json_string(out_, key);
  out_ += ':';
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::number(std::uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::number(std::int64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void Writer::number(double value) {
  before_value();
  // The library's own number form: shortest round trip, always with a fraction
  // or exponent; NaN and infinities become null.
  out_ += ordered_json(value).dump();
}

void Writer::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

void Writer::value(const ordered_json& root) {
  // An explicit stack: values built in memory may nest deeper than any stack allows.
  struct Frame {
    const ordered_json* container;
    ordered_json::const_iterator next;
  };
  std::vector<Frame> stack;
  auto write_one = [&](const ordered_json& v) {
    using vt = nlohmann::json::value_t;
    switch (v.type()) {
      case vt::null:
      case vt::discarded:
        null();
        break;
      case vt::boolean:
        boolean(v.get<bool>());
        break;
      case vt::number_unsigned:
        number(v.get<std::uint64_t>());
        break;
      case vt::number_integer:
        number(v.get<std::int64_t>());
        break;
      case vt::number_float:
        number(v.get<double>());
        break;
      case vt::string:
        string(v.get_ref<const std::string&>());
        break;
      case vt::binary:
        // Binary values are written as the library's dump produces them, after the usual
        // separator.
        before_value();
        out_ += v.dump();
        break;
      case vt::object:
        begin_object();
        stack.push_back({&v, v.cbegin()});
        break;
      case vt::array:
        begin_array();
        stack.push_back({&v, v.cbegin()});
        break;
    }
  };
  write_one(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    // A container whose members are all written is closed, and its frame is dropped before
    // end_object or end_array.
    if (top.next == top.container->cend()) {
      bool object = top.container->is_object();
      stack.pop_back();
      if (object) {
        end_object();
      } else {
        end_array();
      }
      continue;
    }
    // The iterator is advanced before write_one, because write_one may push a frame and reallocate
    // the stack, which would leave `top` dangling.
    auto it = top.next++;
    if (top.container->is_object()) key(it.key());
    write_one(*it);  // may push: `top` is not used after this
  }
}

// An empty JsonValue yields the shared null, so it writes "null".
void write_json(Writer& w, const JsonValue& value) { w.value(value.get()); }

}  // namespace vesk::support::json
