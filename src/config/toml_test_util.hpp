// Helpers shared by the TOML tests: a parsed document as tagged JSON (the form
// in which the differential tests compare parsers) and Python's tomllib run
// over a set of files in one child process.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/toml_value.hpp"
#include "support/process.hpp"

namespace vesk::config::toml_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the file as raw bytes; a file that cannot be opened gives an empty string.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Each scalar becomes a {type, value} pair with the value as text, so type and value are compared
// together.
inline json scalar(std::string_view type, std::string value) {
  return json{{"type", type}, {"value", std::move(value)}};
}

// Floats compare by their exact bit pattern written as an integer, so 0.0 and -0.0 differ, while
// every NaN collapses to 'nan' whatever its sign or payload.
inline std::string float_bits(double value) {
  if (value != value) return "nan";
  return std::to_string(std::bit_cast<std::uint64_t>(value));
}

inline std::string date_text(int year, int month, int day) { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

inline std::string time_text(int hour, int minute, int second, std::uint32_t nanosecond) {
  // tomllib keeps microseconds: compare at that precision.
  return fmt::format("{:02}:{:02}:{:02}.{:06}", hour, minute, second, nanosecond / 1000);
}

// ---- our parser ----

inline json tag(const toml::Value& value) {
  // Tables become JSON objects and arrays JSON arrays, tagged recursively; integers go through
  // decimal(), so values beyond 64 bits keep every digit.
  switch (value.kind()) {
    case toml::Kind::table: {
      json out = json::object();
      for (const auto& entry : value.entries()) out[entry.key.text] = tag(entry.value);
      return out;
    }
    case toml::Kind::array: {
      json out = json::array();
      for (const auto& item : value.items()) out.push_back(tag(item));
      return out;
    }
    case toml::Kind::string:
      return scalar("string", value.as_string());
    case toml::Kind::integer:
      return scalar("integer", value.as_integer().decimal());
    case toml::Kind::floating:
      return scalar("float", float_bits(value.as_float().value));
    case toml::Kind::boolean:
      return scalar("bool", value.as_boolean() ? "true" : "false");
    // Date and time text are built for every form and each case uses only the parts its form
    // carries.
    case toml::Kind::datetime: {
      const auto& dt = value.as_datetime();
      const std::string date = date_text(dt.year, dt.month, dt.day);
      const std::string time = time_text(dt.hour, dt.minute, dt.second, dt.nanosecond);
      switch (dt.form) {
        case toml::DateTime::Form::local_date:
          return scalar("date-local", date);
        case toml::DateTime::Form::local_time:
          return scalar("time-local", time);
        case toml::DateTime::Form::local_date_time:
          return scalar("datetime-local", date + "T" + time);
        case toml::DateTime::Form::offset_date_time: {
          // The offset is a separate field in minutes, beside the date-time text.
          json out = scalar("datetime", date + "T" + time);
          out["offset"] = dt.offset_minutes;
          return out;
        }
      }
    }
  }
  // Reached only for a kind no case above returns for; null then shows up as a mismatch.
  return nullptr;
}

// file path -> {"ok": tagged value} or {"error": text}, as tomllib reads each file.
inline json run_tomllib(const std::vector<fs::path>& files) {
  // -I runs Python in isolated mode, so user site packages and Python environment variables are
  // ignored; the script path comes from the VESK_TESTDATA_DIR macro.
  std::vector<std::string> argv = {"python3", "-I", (fs::path(VESK_TESTDATA_DIR) / "toml" / "tomllib_dump.py").string()};
  for (const auto& file : files) argv.push_back(file.string());
  support::ProcessSpec spec{.argv = argv};
  support::RunLimits limits;
  // Output is capped at 64 MiB (64 << 20 bytes) and the run at two minutes.
  limits.max_output_bytes = std::size_t{64} << 20;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto run = support::run(spec, "", limits);
  // A failed start or unsuccessful exit is reported as a test failure, and an empty object is
  // returned so the caller can go on.
  if (!run || !run->status.success()) {
    ADD_FAILURE() << "tomllib_dump.py did not run: " << (run ? run->err.bytes : run.error().message);
    return json::object();
  }
  // json::parse throws if the script's output is not valid JSON.
  return json::parse(run->out.bytes);
}

}  // namespace vesk::config::toml_test
