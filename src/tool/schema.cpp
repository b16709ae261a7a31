/*
 * Builds the draft-07 parameter schemas the model reads. Each property helper packs a name,
 * description, type keywords, required flag and optional default into a SchemaProperty.
 * object_schema and root_schema then hand the list to write_properties, which sorts it by name and
 * writes required before properties. ordered_json keeps insertion order, so the order in which
 * keys are assigned here is the order the model sees.
 */
#include "tool/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vesk::tool {

namespace {

using nlohmann::ordered_json;

// The default is set only when one is given, so a property without one shows no default key at
// all.
SchemaProperty make(std::string name, std::string description, ordered_json keywords, bool required,
                    std::optional<ordered_json> default_value = std::nullopt) {
  SchemaProperty property;
  property.name = std::move(name);
  property.description = std::move(description);
  property.keywords = support::JsonValue(std::move(keywords));
  property.required = required;
  if (default_value) property.default_value = support::JsonValue(std::move(*default_value));
  return property;
}

// A one-key keyword object; for example, type_of("string") gives {"type":"string"}.
ordered_json type_of(std::string_view type) {
  ordered_json out = ordered_json::object();
  out["type"] = type;
  return out;
}

// Writes `properties` and `required` sorted by name into `out`.
void write_properties(ordered_json& out, std::vector<SchemaProperty> properties) {
  // The vector is taken by value and sorted, so both arrays follow name order whatever order the
  // record lists; for example, b, a becomes a, b.
  std::sort(properties.begin(), properties.end(),
            [](const SchemaProperty& a, const SchemaProperty& b) { return a.name < b.name; });
  ordered_json required = ordered_json::array();
  for (const SchemaProperty& p : properties) {
    if (p.required) required.push_back(p.name);
  }
  // A record whose fields are all optional gets no required key rather than an empty array.
  if (!required.empty()) out["required"] = std::move(required);
  ordered_json props = ordered_json::object();
  for (SchemaProperty& p : properties) {
    ordered_json prop = ordered_json::object();
    // A $ref property gets neither description nor default, so it comes out as the bare reference.
    const bool is_ref = p.keywords->is_object() && p.keywords->contains("$ref");
    if (!is_ref) {
      // description and default are assigned before the keywords so they lead each property;
      // limit, for example, gives description, default, type, format, minimum.
      if (!p.description.empty()) prop["description"] = p.description;
      if (p.default_value) prop["default"] = std::move(*p.default_value.value());
    }
    if (p.keywords->is_object()) {
      // Keywords are copied in their stored order; a keyword named description or default would
      // overwrite the value set above.
      for (auto& [key, value] : p.keywords->items()) prop[key] = value;
    }
    props[p.name] = std::move(prop);
  }
  out["properties"] = std::move(props);
}

}  // namespace

SchemaProperty text_property(std::string name, std::string description) {
  return make(std::move(name), std::move(description), type_of("string"), true);
}

SchemaProperty bool_property(std::string name, std::string description) {
  return make(std::move(name), std::move(description), type_of("boolean"), true);
}

// Giving a default makes the boolean not required, so it is left out of required and shows its
// default, for example false.
SchemaProperty bool_property(std::string name, std::string description, bool default_value) {
  return make(std::move(name), std::move(description), type_of("boolean"), false, ordered_json(default_value));
}

// The null default and the type [integer, null] let the model send null or omit the field; minimum
// 0 with format uint marks it as unsigned.
SchemaProperty optional_uint_property(std::string name, std::string description) {
  ordered_json keywords = ordered_json::object();
  keywords["type"] = ordered_json::array({"integer", "null"});
  keywords["format"] = "uint";
  keywords["minimum"] = 0;
  return make(std::move(name), std::move(description), std::move(keywords), false, ordered_json(nullptr));
}

SchemaProperty optional_text_property(std::string name, std::string description) {
  ordered_json keywords = ordered_json::object();
  keywords["type"] = ordered_json::array({"string", "null"});
  return make(std::move(name), std::move(description), std::move(keywords), false, ordered_json(nullptr));
}

// Built field by field rather than through make, with the fixed name timeout_ms and format uint64
// instead of uint.
SchemaProperty timeout_property(std::string description) {
  nlohmann::ordered_json keywords = nlohmann::ordered_json::object();
  keywords["type"] = nlohmann::ordered_json::array({"integer", "null"});
  keywords["format"] = "uint64";
  keywords["minimum"] = 0;
  SchemaProperty p;
  p.name = "timeout_ms";
  p.description = std::move(description);
  p.default_value = vesk::support::JsonValue(nlohmann::ordered_json(nullptr));
  p.keywords = vesk::support::JsonValue(std::move(keywords));
  p.required = false;
  return p;
}

SchemaProperty text_list_property(std::string name, std::string description) {
  ordered_json keywords = ordered_json::object();
  keywords["type"] = "array";
  keywords["items"] = type_of("string");
  // The default [] marks an absent list as empty, and the property is not required.
  return make(std::move(name), std::move(description), std::move(keywords), false, ordered_json::array());
}

// No description is passed, and write_properties would drop one for a ref anyway; required
// defaults to true.
SchemaProperty ref_property(std::string name, std::string_view definition, bool required) {
  ordered_json keywords = ordered_json::object();
  // For example, ref_property("inner", "Inner") gives "#/definitions/Inner".
  keywords["$ref"] = fmt::format("#/definitions/{}", definition);
  return make(std::move(name), {}, std::move(keywords), required);
}

// Writes properties the same way as the root but without $schema or title, for use under
// definitions.
support::JsonValue object_schema(std::vector<SchemaProperty> properties) {
  ordered_json out = ordered_json::object();
  out["type"] = "object";
  write_properties(out, std::move(properties));
  return support::JsonValue(std::move(out));
}

support::JsonValue root_schema(ArgsSchema schema) {
  ordered_json out = ordered_json::object();
  // Keys are assigned in the header's fixed order: $schema, title, type, then required and
  // properties from write_properties, then definitions.
  out["$schema"] = kDraft07;
  out["title"] = schema.title;
  out["type"] = "object";
  // A record without fields has no `properties` at all.
  if (!schema.properties.empty()) write_properties(out, std::move(schema.properties));
  if (!schema.definitions.empty()) {
    // Definitions are sorted by name, and their bodies are moved in unchanged, since object_schema
    // has already sorted their fields.
    std::sort(schema.definitions.begin(), schema.definitions.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ordered_json defs = ordered_json::object();
    for (auto& [name, value] : schema.definitions) defs[name] = std::move(*value);
    out["definitions"] = std::move(defs);
  }
  return support::JsonValue(std::move(out));
}

}  // namespace vesk::tool
