// Compact JSON writing for records: no spaces, keys in the order the writer
// gives them, strings escaped as JSON with UTF-8 kept as it is (never \u-escaped
// beyond control characters), so a written value never holds a raw line feed.
//
// A record type gets a `write_json(Writer&, const T&)` overload (found by ADL);
// to_text(value) gives its text. Writing never fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/json_value.hpp"

namespace vesk::support::json {

class Writer {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next value is this member's.
  void key(std::string_view key);

  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(double value);
  void string(std::string_view value);
  // Any JSON value, written without recursion, whatever its depth.
  void value(const nlohmann::ordered_json& value);

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

// Appends `text` as a JSON string (with its quotes). Bytes that are not UTF-8
// are written as U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

inline void write_json(Writer& w, std::string_view value) { w.string(value); }
inline void write_json(Writer& w, const std::string& value) { w.string(value); }
inline void write_json(Writer& w, const char* value) { w.string(value); }
inline void write_json(Writer& w, bool value) { w.boolean(value); }
inline void write_json(Writer& w, std::uint64_t value) { w.number(value); }
inline void write_json(Writer& w, std::uint32_t value) { w.number(std::uint64_t{value}); }
inline void write_json(Writer& w, std::uint16_t value) { w.number(std::uint64_t{value}); }
inline void write_json(Writer& w, std::uint8_t value) { w.number(std::uint64_t{value}); }
inline void write_json(Writer& w, std::int64_t value) { w.number(value); }
inline void write_json(Writer& w, std::int32_t value) { w.number(std::int64_t{value}); }
inline void write_json(Writer& w, double value) { w.number(value); }
void write_json(Writer& w, const JsonValue& value);

template <class T>
void write_json(Writer& w, const std::optional<T>& value) {
  if (value) {
    write_json(w, *value);
  } else {
    w.null();
  }
}

template <class T>
void write_json(Writer& w, const std::vector<T>& values) {
  w.begin_array();
  for (const T& value : values) write_json(w, value);
  w.end_array();
}

template <class T, class C>
void write_json(Writer& w, const std::map<std::string, T, C>& values) {
  w.begin_object();
  for (const auto& [key, value] : values) {
    w.key(key);
    write_json(w, value);
  }
  w.end_object();
}

// A member that is always written.
template <class T>
void write_field(Writer& w, std::string_view key, const T& value) {
  w.key(key);
  write_json(w, value);
}

// A member left out when the value is absent.
template <class T>
void write_optional_field(Writer& w, std::string_view key, const std::optional<T>& value) {
  if (value) write_field(w, key, *value);
}

template <class T>
std::string to_text(const T& value) {
  Writer w;
  write_json(w, value);
  return w.take();
}

}  // namespace vesk::support::json
