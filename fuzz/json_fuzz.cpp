// JSON parse -> write -> parse. A document our parser accepts is written
// back member by member (repeated keys and all), parses again to the same
// values, and writes again to the same text; the direct parse to an
// ordered_json agrees with the node parse, and so does writing that value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.hpp"
#include "support/json_node.hpp"
#include "support/json_writer.hpp"

namespace {

using vesk::fuzz::check;
using vesk::support::json::Node;
using vesk::support::json::Writer;
namespace json = vesk::support::json;

void write(Writer& w, const Node& node) {
  switch (node.kind()) {
    case Node::Kind::null:
      w.null();
      break;
    case Node::Kind::boolean:
      w.boolean(node.as_boolean());
      break;
    case Node::Kind::number_unsigned:
      w.number(node.as_unsigned());
      break;
    case Node::Kind::number_integer:
      w.number(node.as_integer());
      break;
    case Node::Kind::number_float:
      w.number(node.as_float());
      break;
    case Node::Kind::string:
      w.string(node.as_string());
      break;
    case Node::Kind::array:
      w.begin_array();
      for (const Node& item : node.items()) write(w, item);
      w.end_array();
      break;
    case Node::Kind::object:
      w.begin_object();
      for (std::size_t i = 0; i < node.size(); ++i) {
        w.key(node.key(i));
        write(w, node[i]);
      }
      w.end_object();
      break;
  }
}

// A number too large for a double reads as an infinity, which JSON cannot
// hold: it is written as null.
bool same(const Node& written, const Node& read) {
  if (written.kind() == Node::Kind::number_float && !std::isfinite(written.as_float())) return read.is_null();
  if (written.kind() != read.kind()) return false;
  switch (written.kind()) {
    case Node::Kind::null:
      return true;
    case Node::Kind::boolean:
      return written.as_boolean() == read.as_boolean();
    case Node::Kind::number_unsigned:
      return written.as_unsigned() == read.as_unsigned();
    case Node::Kind::number_integer:
      return written.as_integer() == read.as_integer();
    case Node::Kind::number_float:
      return written.as_float() == read.as_float() && std::signbit(written.as_float()) == std::signbit(read.as_float());
    case Node::Kind::string:
      return written.as_string() == read.as_string();
    case Node::Kind::array:
    case Node::Kind::object:
      if (written.size() != read.size()) return false;
      for (std::size_t i = 0; i < written.size(); ++i) {
        if (written.is_object() && written.key(i) != read.key(i)) return false;
        if (!same(written[i], read[i])) return false;
      }
      return true;
  }
  return false;
}

std::string text_of(const Node& node) {
  Writer w;
  write(w, node);
  return w.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vesk::fuzz::as_text(data, size);
  auto first = json::parse(input);
  auto ordered = json::parse_ordered(input);
  check(first.has_value() == ordered.has_value(), "the node parse and the ordered parse agree on success");
  if (!first) {
    (void)first.error().to_string();
    return 0;
  }
  const std::string written = text_of(*first);
  auto second = json::parse(written);
  check(second.has_value(), "the written text parses");
  check(same(*first, *second), "the written text reads back to the same values");
  check(text_of(*second) == written, "writing what was read back gives the same text");

  const nlohmann::ordered_json value = first->to_ordered();
  Writer w;
  w.value(value);
  auto from_value = json::parse(w.text());
  check(from_value.has_value(), "the written ordered value parses");
  check(text_of(*from_value) == text_of(*json::from_ordered(value)), "the ordered value writes as its nodes do");
  return 0;
}
