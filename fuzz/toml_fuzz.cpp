// TOML read -> write -> read. Whatever our parser accepts, the part the
// writer can express (strings, booleans, integers that fit 64 unsigned bits,
// arrays of strings, tables and arrays of tables) is written, read back to
// the same values, and written again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/toml_parser.hpp"
#include "config/toml_write_back.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace vesk::config::toml;
using vesk::fuzz::check;

bool all_strings(const Value& v) {
  for (const Value& item : v.items()) {
    if (!item.is_string()) return false;
  }
  return true;
}

// The table cut down to what the writer takes, integers in plain decimal.
Value writable(const Value& table) {
  std::vector<Entry> kept;
  for (const Entry& e : table.entries()) {
    const Value& v = e.value;
    if (v.is_string() || v.is_boolean()) {
      kept.push_back(e);
    } else if (v.is_integer()) {
      const auto n = v.as_integer().to_u64();
      if (n) kept.push_back({e.key, Value::integer({false, std::to_string(*n), 10}, {})});
    } else if (v.is_table()) {
      kept.push_back({e.key, writable(v)});
    } else if (v.is_array() && all_tables(v)) {
      std::vector<Value> items;
      for (const Value& item : v.items()) items.push_back(writable(item));
      kept.push_back({e.key, Value::array(std::move(items), {})});
    } else if (v.is_array() && all_strings(v)) {
      kept.push_back(e);
    }
  }
  return Value::table(std::move(kept), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = parse(vesk::fuzz::as_text(data, size));
  if (!first) {
    (void)first.error().render();
    return 0;
  }
  const Value kept = writable(*first);
  const std::string written = write_back(kept);
  auto second = parse(written);
  check(second.has_value(), "the written document parses");
  check(same_value(*second, kept), "the written document reads back to the same values");
  check(write_back(*second) == written, "writing what was read back gives the same text");
  return 0;
}
