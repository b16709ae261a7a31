// For the TOML tests and fuzzing: a parsed document written back through the
// Writer. Scalars of a table become its lines in key order; sub-tables and
// arrays of tables become sections of their own after it. Integers must fit
// an unsigned 64-bit number and arrays hold only strings or only tables.
#pragma once

#include <string>
#include <vector>

#include "config/toml_value.hpp"
#include "config/toml_writer.hpp"

namespace vesk::config::toml {

inline bool all_tables(const Value& v) {
  if (v.items().empty()) return false;
  for (const Value& item : v.items()) {
    if (!item.is_table()) return false;
  }
  return true;
}

inline void write_back(Writer& w, Writer::Section& section, const Value& table, const std::vector<std::string>& path) {
  std::vector<const Entry*> nested;
  for (const Entry& e : table.entries()) {
    const Value& v = e.value;
    if (v.is_string()) {
      section.text(e.key.text, v.as_string());
    } else if (v.is_boolean()) {
      section.boolean(e.key.text, v.as_boolean());
    } else if (v.is_integer()) {
      section.integer(e.key.text, *v.as_integer().to_u64());
    } else if (v.is_array() && !all_tables(v)) {
      std::vector<std::string> texts;
      for (const Value& item : v.items()) texts.push_back(item.as_string());
      section.texts(e.key.text, texts);
    } else {
      nested.push_back(&e);
    }
  }
  for (const Entry* e : nested) {
    auto sub = path;
    sub.push_back(e->key.text);
    if (e->value.is_table()) {
      write_back(w, w.table(sub), e->value, sub);
    } else {
      for (const Value& item : e->value.items()) write_back(w, w.array_table(sub), item, sub);
    }
  }
}

inline std::string write_back(const Value& table) {
  Writer w;
  write_back(w, w.root(), table, {});
  return w.render();
}

}  // namespace vesk::config::toml
