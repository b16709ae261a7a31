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
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace ours = vesk::config::toml;
using nlohmann::json;

const fs::path kCorpus = fs::path(VESK_TESTDATA_DIR) / "toml";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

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
  return (path.parent_path().filename() / path.filename()).string();
}

json scalar(std::string_view type, std::string value) {
  return json{{"type", type}, {"value", std::move(value)}};
}

std::string float_bits(double value) {
  if (value != value) return "nan";
  return std::to_string(std::bit_cast<std::uint64_t>(value));
}

std::string date_text(int year, int month, int day) { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

std::string time_text(int hour, int minute, int second, std::uint32_t nanosecond) {
  // tomllib keeps microseconds: compare at that precision.
  return fmt::format("{:02}:{:02}:{:02}.{:06}", hour, minute, second, nanosecond / 1000);
}

// ---- our parser ----

json tag(const ours::Value& value) {
  switch (value.kind()) {
    case ours::Kind::table: {
      json out = json::object();
      for (const auto& entry : value.entries()) out[entry.key.text] = tag(entry.value);
      return out;
    }
    case ours::Kind::array: {
      json out = json::array();
      for (const auto& item : value.items()) out.push_back(tag(item));
      return out;
    }
    case ours::Kind::string:
      return scalar("string", value.as_string());
    case ours::Kind::integer:
      return scalar("integer", value.as_integer().decimal());
    case ours::Kind::floating:
      return scalar("float", float_bits(value.as_float().value));
    case ours::Kind::boolean:
      return scalar("bool", value.as_boolean() ? "true" : "false");
    case ours::Kind::datetime: {
      const auto& dt = value.as_datetime();
      const std::string date = date_text(dt.year, dt.month, dt.day);
      const std::string time = time_text(dt.hour, dt.minute, dt.second, dt.nanosecond);
      switch (dt.form) {
        case ours::DateTime::Form::local_date:
          return scalar("date-local", date);
        case ours::DateTime::Form::local_time:
          return scalar("time-local", time);
        case ours::DateTime::Form::local_date_time:
          return scalar("datetime-local", date + "T" + time);
        case ours::DateTime::Form::offset_date_time: {
          json out = scalar("datetime", date + "T" + time);
          out["offset"] = dt.offset_minutes;
          return out;
        }
      }
    }
  }
  return nullptr;
}

std::optional<json> ours_result(const std::string& text, std::string* error = nullptr) {
  auto parsed = ours::parse(text);
  if (!parsed) {
    if (error) *error = parsed.error().render();
    return std::nullopt;
  }
  return tag(*parsed);
}

// ---- toml++ ----

json tag(const ::toml::node& node) {
  if (const auto* table = node.as_table()) {
    json out = json::object();
    for (auto&& [key, value] : *table) out[std::string(key.str())] = tag(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    json out = json::array();
    for (const auto& item : *array) out.push_back(tag(item));
    return out;
  }
  if (const auto* s = node.as_string()) return scalar("string", s->get());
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
    if (!v.offset) return scalar("datetime-local", text);
    json out = scalar("datetime", text);
    out["offset"] = v.offset->minutes;
    return out;
  }
  return nullptr;
}

std::optional<json> tomlplusplus_result(const std::string& text) {
  try {
    return tag(::toml::parse(text));
  } catch (const ::toml::parse_error&) {
    return std::nullopt;
  }
}

// ---- tomllib, one child process for the whole corpus ----

const json& tomllib_results() {
  static const json results = [] {
    std::vector<std::string> argv = {"python3", (kCorpus / "tomllib_dump.py").string()};
    for (const char* dir : {"valid", "invalid", "valid-1.1", "bigint"}) {
      for (const auto& file : corpus(dir)) argv.push_back(file.string());
    }
    vesk::support::ProcessSpec spec{.argv = argv};
    vesk::support::RunLimits limits;
    limits.max_output_bytes = std::size_t{64} << 20;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto run = vesk::support::run(spec, "", limits);
    if (!run || !run->status.success()) {
      ADD_FAILURE() << "tomllib_dump.py did not run: " << (run ? run->err.bytes : run.error().message);
      return json::object();
    }
    return json::parse(run->out.bytes);
  }();
  return results;
}

std::optional<json> tomllib_result(const fs::path& file) {
  const json& all = tomllib_results();
  auto it = all.find(file.string());
  if (it == all.end()) return std::nullopt;
  if (it->contains("ok")) return (*it)["ok"];
  return std::nullopt;
}

// ---- known differences ----

// case name -> parsers (tomlplusplus, tomllib) known to disagree with us on it.
const std::map<std::string, std::set<std::string>>& differences() {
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
  const bool agree = theirs.has_value() == ours.has_value() && (!ours || *theirs == *ours);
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
  ASSERT_GT(files.size(), 100u);
  for (const auto& file : files) {
    const std::string text = read_file(file);
    std::string error;
    const auto ours = ours_result(text, &error);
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
    EXPECT_FALSE(ours) << case_name(file) << " was accepted: " << ours->dump();
    compare(file, "tomlplusplus", tomlplusplus_result(text), ours);
    compare(file, "tomllib", tomllib_result(file), ours);
  }
}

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
