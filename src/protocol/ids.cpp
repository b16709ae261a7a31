/*
 * Reads and writes the protocol identifiers as JSON strings. The three UUID kinds share one
 * template reader, which first checks for a string and then parses it. A ToolCallId takes any
 * string as it stands. Writing emits each id's text form, and the UUID parse accepts that form
 * back.
 */
#include "protocol/ids.hpp"

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace vesk::protocol {

namespace json = support::json;

namespace {

template <class Id>
json::Read<void> read_uuid_id(const json::Node& node, Id& out) {
  // A non-string node is a type error, while a string that fails to parse is a value error. So `7`
  // and `"not-a-uuid"` produce different messages.
  if (!node.is_string()) return std::unexpected(json::invalid_type(node, "a UUID string"));
  auto id = Id::parse(node.as_string());
  if (!id) return std::unexpected(json::invalid_value(node, "a UUID string"));
  // `out` is assigned only after both checks pass, so a failed read leaves the caller's previous
  // id in place.
  out = *id;
  return {};
}

}  // namespace

json::Read<void> read_json(const json::Node& node, SessionId& out) { return read_uuid_id(node, out); }
json::Read<void> read_json(const json::Node& node, ThreadId& out) { return read_uuid_id(node, out); }
json::Read<void> read_json(const json::Node& node, TurnId& out) { return read_uuid_id(node, out); }

// Any JSON string is accepted, including the empty one. A non-string node fails in the string
// reader, and `out` is then left unchanged.
json::Read<void> read_json(const json::Node& node, ToolCallId& out) {
  std::string text;
  if (auto r = json::read_json(node, text); !r) return r;
  out = ToolCallId(std::move(text));
  return {};
}

void write_json(json::Writer& w, const SessionId& id) { w.string(id.to_string()); }
void write_json(json::Writer& w, const ThreadId& id) { w.string(id.to_string()); }
void write_json(json::Writer& w, const TurnId& id) { w.string(id.to_string()); }
void write_json(json::Writer& w, const ToolCallId& id) { w.string(id.str()); }

}  // namespace vesk::protocol
