// The parameter schema a tool offers the model: every argument record
// describes itself as an ArgsSchema (title, fields with their descriptions and
// defaults), and root_schema() writes it as a draft-07 root schema with
// `properties` and `required` sorted by name. The model sees this text, so its
// key order is fixed: `$schema`, `title`, `type`, `required`, `properties`,
// `definitions`; in a property `description` and `default` come first.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json_value.hpp"

namespace vesk::tool {

inline constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

struct SchemaProperty {
  std::string name;
  std::string description;  // left out when empty
  std::optional<support::JsonValue> default_value;
  // The type keywords, in order ({"type":"string"}, {"$ref":"#/definitions/X"}, ...).
  support::JsonValue keywords;
  bool required = true;
};

struct ArgsSchema {
  std::string title;  // the argument record's name
  std::vector<SchemaProperty> properties;
  // Nested records, referred to by "#/definitions/<name>".
  std::vector<std::pair<std::string, support::JsonValue>> definitions = {};
};

// A required text.
SchemaProperty text_property(std::string name, std::string description);
// A required boolean.
SchemaProperty bool_property(std::string name, std::string description);
// A boolean that may be left out.
SchemaProperty bool_property(std::string name, std::string description, bool default_value);
// An unsigned integer that may be left out or null.
SchemaProperty optional_uint_property(std::string name, std::string description);
// A text that may be left out or null.
SchemaProperty optional_text_property(std::string name, std::string description);
// `timeout_ms`: a budget in milliseconds that may be left out or null.
SchemaProperty timeout_property(std::string description);
// A list of texts that may be left out (empty then).
SchemaProperty text_list_property(std::string name, std::string description);
// A nested record: a bare $ref (siblings such as the description are dropped).
SchemaProperty ref_property(std::string name, std::string_view definition, bool required = true);

// The object schema of a nested record, for ArgsSchema::definitions.
support::JsonValue object_schema(std::vector<SchemaProperty> properties);

// The draft-07 root schema of an argument record.
support::JsonValue root_schema(ArgsSchema schema);

}  // namespace vesk::tool
