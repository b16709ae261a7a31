// Our parser against two independent TOML parsers (toml++ and Python's
// tomllib) over the corpus in testdata/toml: valid documents must read to the
// same values in all three, invalid ones must be refused by all three. Both
// references implement TOML 1.0, so documents that use what 1.1 adds are
// checked against hand-written expectations, and integers beyond 64 bits
// (which toml++ cannot hold) against tomllib alone. Every known disagreement is
// listed with its reason in testdata/toml/differences.txt and must still hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "config/toml_parser.hpp"
#include "config/toml_test_util.hpp"

namespace {

using namespace vesk::config::toml_test;
namespace ours = vesk::config::toml;

// The corpus lives in a "toml" directory under VESK_TESTDATA_DIR.
const fs::path kCorpus = fs::path(VESK_TESTDATA_DIR) / "toml";

// Collects only the .toml files directly inside the directory. They are sorted because
// directory_iterator gives no fixed order, and this keeps runs and failure lists stable.
std::vector<fs::path> corpus(std::string_view dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kCorpus / dir)) {
    if (entry.path().extension() == ".toml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// "valid/name.toml", as the differences file names a document.
std::string case_name(const fs::path& path) {
  // For example, a path ending in toml/valid/name.toml gives "valid/name.toml".
  return (path.parent_path().filename() / path.filename()).string();
}

// The error is rendered only when the caller asks for it. An accepted document is turned into the
// same tagged JSON that both references are turned into, so results compare with ==.
std::optional<json> ours_result(const std::string& text, std::string* error = nullptr) {
  auto parsed = ours::parse(text);
  if (!parsed) {
    if (error) *error = parsed.error().render();
    return std::nullopt;
  }
  return tag(*parsed);
}

// ---- toml++ ----

json tag_reference(const ::toml::node& node) {
  // A table becomes a JSON object keyed by each key's text, with its values converted recursively;
  // arrays keep their order.
  if (const auto* table = node.as_table()) {
    json out = json::object();
    for (auto&& [key, value] : *table) out[std::string(key.str())] = tag_reference(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    json out = json::array();
    for (const auto& item : *array) out.push_back(tag_reference(item));
    return out;
  }
  if (const auto* s = node.as_string()) return scalar("string", s->get());
  // Integers are compared as decimal text and floats through the same float_bits helper used for
  // our side, so a match means an exact value.
  if (const auto* i = node.as_integer()) return scalar("integer", std::to_string(i->get()));
  if (const auto* f = node.as_floating_point()) return scalar("float", float_bits(f->get()));
  if (const auto* b = node.as_boolean()) return scalar("bool", b->get() ? "true" : "false");
  if (const auto* d = node.as_date()) {
    const auto& v = d->get();
    return scalar("date-local", date_text(v.year, v.month, v.day));
  }
  if (const auto* t = node.as_time()) {
    const auto& v = t->get();
    return scalar("time-local", time_text(v.hour, v.minute, v.second, v.nanosecond));
  }
  if (const auto* dt = node.as_date_time()) {
    const auto& v = dt->get();
    const std::string text = date_text(v.date.year, v.date.month, v.date.day) + "T" +
                             time_text(v.time.hour, v.time.minute, v.time.second, v.time.nanosecond);
    // A date-time without an offset is tagged as local. One with an offset also carries the offset
    // in minutes, so "+01:00" gives 60.
    if (!v.offset) return scalar("datetime-local", text);
    json out = scalar("datetime", text);
    out["offset"] = v.offset->minutes;
    return out;
  }
  return nullptr;
}

// toml++ signals refusal by throwing parse_error; that becomes none, the same form our refusal
// takes.
std::optional<json> tomlplusplus_result(const std::string& text) {
  try {
    return tag_reference(::toml::parse(text));
  } catch (const ::toml::parse_error&) {
    return std::nullopt;
  }
}

// ---- tomllib, one child process for the whole corpus ----

const json& tomllib_results() {
  // Built once per test process: a single tomllib run covers all four corpus directories, and its
  // results are looked up by the file's path string.
  static const json results = [] {
    std::vector<fs::path> files;
    for (const char* dir : {"valid", "invalid", "valid-1.1", "bigint"}) {
      for (const auto& file : corpus(dir)) files.push_back(file);
    }
    return run_tomllib(files);
  }();
  return results;
}

std::optional<json> tomllib_result(const fs::path& file) {
  const json& all = tomllib_results();
  auto it = all.find(file.string());
  // A file missing from the results and an entry without "ok" are both treated as a refusal.
  if (it == all.end()) return std::nullopt;
  if (it->contains("ok")) return (*it)["ok"];
  return std::nullopt;
}

// ---- known differences ----

// case name -> parsers (tomlplusplus, tomllib) known to disagree with us on it.
const std::map<std::string, std::set<std::string>>& differences() {
  // Each line reads "name parser", such as "valid/x.toml tomllib". Blank lines and lines starting
  // with '#' are skipped, and any words after the parser are ignored.
  static const auto known = [] {
    std::map<std::string, std::set<std::string>> out;
    std::istringstream lines(read_file(kCorpus / "differences.txt"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line.front() == '#') continue;
      std::istringstream words(line);
      std::string name, parser;
      words >> name >> parser;
      out[name].insert(parser);
    }
    return out;
  }();
  return known;
}

bool known_difference(const fs::path& file, std::string_view parser) {
  auto it = differences().find(case_name(file));
  return it != differences().end() && it->second.contains(std::string(parser));
}

// Checks one reference against our result, or that a listed difference holds.
void compare(const fs::path& file, std::string_view parser, const std::optional<json>& theirs,
             const std::optional<json>& ours) {
  // The two sides agree when both refuse, or when both accept and give equal JSON.
  const bool agree = theirs.has_value() == ours.has_value() && (!ours || *theirs == *ours);
  // A listed difference must still be a disagreement, so an entry that no longer applies fails the
  // test instead of hiding a change.
  if (known_difference(file, parser)) {
    EXPECT_FALSE(agree) << case_name(file) << ": " << parser
                        << " now agrees; remove the entry from differences.txt";
    return;
  }
  if (agree) return;
  ADD_FAILURE() << case_name(file) << ": " << parser << " gives "
                << (theirs ? theirs->dump() : std::string("an error")) << ", we give "
                << (ours ? ours->dump() : std::string("an error"));
}

TEST(TomlDifferential, ValidDocumentsReadAlikeInAllThreeParsers) {
  const auto files = corpus("valid");
  // More than 100 files are required, so an empty or misplaced corpus cannot pass vacuously.
  ASSERT_GT(files.size(), 100u);
  for (const auto& file : files) {
    const std::string text = read_file(file);
    std::string error;
    const auto ours = ours_result(text, &error);
    // Our parser may refuse a valid document only when that document is listed under "ours".
    EXPECT_TRUE(ours || known_difference(file, "ours")) << case_name(file) << ":\n" << error;
    compare(file, "tomlplusplus", tomlplusplus_result(text), ours);
    compare(file, "tomllib", tomllib_result(file), ours);
  }
}

TEST(TomlDifferential, InvalidDocumentsAreRefusedByAllThreeParsers) {
  const auto files = corpus("invalid");
  ASSERT_GT(files.size(), 100u);
  for (const auto& file : files) {
    const std::string text = read_file(file);
    const auto ours = ours_result(text);
    // The dump runs only when the expectation fails, which is when our parser gave a value.
    EXPECT_FALSE(ours) << case_name(file) << " was accepted: " << ours->dump();
    compare(file, "tomlplusplus", tomlplusplus_result(text), ours);
    compare(file, "tomllib", tomllib_result(file), ours);
  }
}

// Each 1.1 document is checked against the .json file with the same name beside it, not against a
// reference parser.
TEST(TomlDifferential, Toml11DocumentsReadAsWrittenDown) {
  const auto files = corpus("valid-1.1");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    std::string error;
    const auto ours = ours_result(read_file(file), &error);
    ASSERT_TRUE(ours) << case_name(file) << ":\n" << error;
    auto expected_path = file;
    expected_path.replace_extension(".json");
    EXPECT_EQ(*ours, json::parse(read_file(expected_path))) << case_name(file);
  }
}

// Only tomllib serves as the reference here; toml++ must refuse each of these documents.
TEST(TomlDifferential, IntegersBeyond64BitsReadAsTomllibReadsThem) {
  const auto files = corpus("bigint");
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    const std::string text = read_file(file);
    const auto ours = ours_result(text);
    ASSERT_TRUE(ours) << case_name(file);
    compare(file, "tomllib", tomllib_result(file), ours);
    // toml++ holds 64-bit integers only and refuses these documents.
    EXPECT_FALSE(tomlplusplus_result(text)) << case_name(file);
  }
}

}  // namespace
