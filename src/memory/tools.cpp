/*
 * Adapts the Store to the `memory_read` and `memory_write` tools. Arguments are parsed by
 * `read_json` (with `read_mode` handling `mode`), each `run` makes one call on the shared store
 * inside `guarded`, and the result becomes a `MemoryText` that renders as one text block and
 * serializes as `{"text": ...}`. `guarded` turns StoreErrors into tool errors through `refuse`,
 * and thrown exceptions into `memory_io`. The write schema keeps WriteMode under `definitions`,
 * and the `mode` property refers to it.
 */
#include "memory/tools.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"

namespace vesk::memory {

namespace {

namespace json = support::json;
using nlohmann::ordered_json;

// The word at each index must match the WriteMode enumerator with that value (replace 0, append
// 1), because `read_mode` casts the index straight to the enum.
constexpr std::string_view kModeWords[] = {"replace", "append"};

// Either the bare word or an object holding the word as its only key, with null.
json::Read<void> read_mode(const json::Node& node, WriteMode& out) {
  if (node.is_string()) {
    // For example "append" gives index 1, which is WriteMode::append.
    auto index = json::read_word(node, json::Words{.expecting = "string or map", .words = kModeWords});
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<WriteMode>(*index);
    return {};
  }
  if (!node.is_object()) return std::unexpected(json::invalid_type(node, "string or map"));
  // The map form looks like `{"append": null}`; an empty map or one with two keys fails here.
  if (node.size() != 1) return std::unexpected(json::invalid_value(node, "map with a single key"));
  const std::string& key = node.key(0);
  std::size_t index = 0;
  while (index < std::size(kModeWords) && kModeWords[index] != key) ++index;
  if (index == std::size(kModeWords)) return std::unexpected(json::unknown_variant(key, kModeWords));
  // The key's value must be null, and the error path points at that key.
  if (!node[0].is_null()) return std::unexpected(json::at_path(json::invalid_type(node[0], "unit variant"), key));
  out = static_cast<WriteMode>(index);
  return {};
}

// Store work may end abnormally (memory exhausted); the model hears of it as
// a storage failure rather than the session losing the call.
template <class F>
auto guarded(F&& operation) -> std::expected<typename std::invoke_result_t<F>::value_type, tool::ToolError> {
  // `operation` must return a std::expected whose error is a StoreError; its value is moved out
  // unchanged and its error goes through `refuse`. Only exceptions derived from std::exception are
  // caught.
  try {
    auto result = operation();
    if (!result) return std::unexpected(refuse(result.error()));
    return std::move(*result);
  } catch (const std::exception& e) {
    // This is the same `memory_io` code the store uses for I/O failures, so the model sees one
    // kind for both.
    return std::unexpected(tool::ToolError::custom("memory_io", fmt::format("the memory operation failed: {}", e.what())));
  }
}

// Each mode becomes its own single-value string enum inside `oneOf`, so each can carry its own
// description.
support::JsonValue write_mode_schema() {
  auto word = [](std::string_view value, std::string_view description) {
    ordered_json s = ordered_json::object();
    s["description"] = description;
    s["type"] = "string";
    s["enum"] = ordered_json::array({value});
    return s;
  };
  ordered_json schema = ordered_json::object();
  schema["description"] = "How `memory_write` combines `content` with what is already there.";
  schema["oneOf"] = ordered_json::array({word("replace", "Replace the entry. Empty `content` deletes it."),
                                         word("append", "Add `content` to the end of the entry, creating it if needed.")});
  return support::JsonValue(std::move(schema));
}

tool::SchemaProperty mode_property() {
  // A reference with a description beside it must be wrapped to keep both.
  ordered_json keywords = ordered_json::object();
  keywords["allOf"] = ordered_json::array({ordered_json{{"$ref", "#/definitions/WriteMode"}}});
  tool::SchemaProperty p;
  p.name = "mode";
  p.description = "`replace` (default) or `append`.";
  p.keywords = support::JsonValue(std::move(keywords));
  // Optional: when `mode` is left out, `read_json` keeps the default `replace`.
  p.required = false;
  return p;
}

// Gives one line per entry as "name (N bytes): title". An empty title leaves nothing after the
// colon, e.g. "blank (0 bytes): ".
std::string listing(const std::vector<Entry>& entries) {
  if (entries.empty()) return "No memories saved yet.";
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{} ({} bytes): {}", entry.name, entry.bytes, entry.first_line);
  }
  return out;
}

}  // namespace

tool::ArgsSchema MemoryReadArgs::schema() {
  return {.title = "MemoryReadArgs",
          .properties = {tool::optional_text_property("name", "The entry to read. Omit to list every entry.")}};
}

tool::ArgsSchema MemoryWriteArgs::schema() {
  return {.title = "MemoryWriteArgs",
          .properties = {tool::text_property("content",
                                             "Markdown text. With mode `replace`, empty content deletes the entry."),
                         mode_property(),
                         tool::text_property("name",
                                             "Entry name: lowercase letters, digits, `-` and `_`, starting with a "
                                             "letter or digit, at most 64 characters.")},
          .definitions = {{"WriteMode", write_mode_schema()}}};
}

json::Read<void> read_json(const json::Node& node, MemoryReadArgs& out) {
  return json::read_record(node, tool::args_shape("struct MemoryReadArgs"), {json::optional("name", out.name)});
}

json::Read<void> read_json(const json::Node& node, MemoryWriteArgs& out) {
  auto mode = [&out](const json::Node& n) { return read_mode(n, out.mode); };
  // The fields in this order also give the positional form, so `["blank", "", {"append": null}]`
  // is read as name, content and mode. The shape string appears in argument errors.
  return json::read_record(node, tool::args_shape("struct MemoryWriteArgs"),
                           {json::required("name", out.name), json::required("content", out.content),
                            json::defaulted("mode", mode)});
}

std::vector<protocol::ContentBlock> MemoryText::render() const { return {protocol::ContentBlock::text(text)}; }

void write_json(json::Writer& w, const MemoryText& out) {
  w.begin_object();
  json::write_field(w, "text", out.text);
  w.end_object();
}

// Passes the store's code and message through unchanged, e.g. `no_such_memory`.
tool::ToolError refuse(const StoreError& error) { return tool::ToolError::custom(error.code(), error.message()); }

std::string MemoryRead::description(const tool::ListToolsContext&) const {
  return "Read your persistent memory: durable facts about the person, the project, and your own role that outlive "
         "this session. With no `name`, lists every entry with its first line and size; with a `name`, returns that "
         "entry in full. Check it when earlier context would help, and before writing so you update an entry rather "
         "than duplicate it.";
}

tool::ToolCapabilities MemoryRead::capabilities() const {
  // Marked read-only, with approval left to policy.
  return {std::nullopt, true, tool::ApprovalRequirement::ByPolicy, tool::ToolKind::Other};
}

// No name lists the entries and a name reads that one entry; store errors pass through as tool
// errors.
tool::ToolResultOf<MemoryText> MemoryRead::run(MemoryReadArgs args, tool::ToolCallContext) const {
  if (!args.name) {
    auto entries = guarded([&] { return store_->list(); });
    if (!entries) return std::unexpected(std::move(entries.error()));
    return MemoryText{listing(*entries)};
  }
  auto text = guarded([&] { return store_->read(*args.name); });
  if (!text) return std::unexpected(std::move(text.error()));
  return MemoryText{std::move(*text)};
}

std::string MemoryWrite::description(const tool::ListToolsContext&) const {
  return "Save something to your persistent memory so it survives this session: durable facts about the person, the "
         "project, or your own role — preferences, decisions, standing instructions. It is not for scratch notes or "
         "anything only this task needs. Keep each entry short and focused; one topic per entry. `mode` `replace` "
         "(the default) overwrites the entry and empty `content` deletes it; `append` adds to the end. Entries over "
         "the size limit are refused. What you write is visible to you in future sessions, so write it as a note to "
         "your future self.";
}

tool::ToolCapabilities MemoryWrite::capabilities() const {
  // Not read-only, and never asks for approval.
  return {std::nullopt, false, tool::ApprovalRequirement::Never, tool::ToolKind::Other};
}

tool::ToolResultOf<MemoryText> MemoryWrite::run(MemoryWriteArgs args, tool::ToolCallContext) const {
  auto written = guarded([&] {
    // Only `replace` can delete: an empty `append` saves an empty entry.
    return args.mode == WriteMode::append ? store_->append(args.name, args.content)
                                          : store_->replace(args.name, args.content);
  });
  if (!written) return std::unexpected(std::move(written.error()));
  // `bytes` is the size of the whole entry after the write. For example, appending "more" to the
  // 20-byte "# Likes tabs\nreally\n" reports 24, with no newline added because the text already
  // ends with one.
  if (const auto* saved = std::get_if<Saved>(&*written)) {
    return MemoryText{fmt::format("Saved memory `{}` ({} bytes).", args.name, saved->bytes)};
  }
  return MemoryText{fmt::format("Deleted memory `{}`.", args.name)};
}

}  // namespace vesk::memory
