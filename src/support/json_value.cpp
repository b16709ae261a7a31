/*
 * Stores a JSON value behind an owning pointer, with an empty pointer standing for null. A null
 * input allocates nothing, copies clone the tree, and moves leave the source empty. The const
 * accessor falls back to a shared static null, while the mutable one allocates on first use.
 */
#include "support/json_value.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace vesk::support {

namespace {
const nlohmann::ordered_json& null_json() {
  static const nlohmann::ordered_json null;
  return null;
}
}  // namespace

JsonValue::JsonValue() noexcept = default;

JsonValue::JsonValue(nlohmann::ordered_json value) {
  if (!value.is_null()) value_ = std::make_unique<nlohmann::ordered_json>(std::move(value));
}

JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::ordered_json>(*other.value_) : nullptr) {}

JsonValue::JsonValue(JsonValue&& other) noexcept = default;

JsonValue& JsonValue::operator=(const JsonValue& other) {
  // Copy-and-swap: the temporary clone takes the old value and frees it, and a failed clone leaves
  // *this untouched.
  if (this != &other) JsonValue(other).value_.swap(value_);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;

JsonValue::~JsonValue() = default;

const nlohmann::ordered_json& JsonValue::get() const noexcept { return value_ ? *value_ : null_json(); }

// Writing through an empty value first allocates a null so the caller has somewhere to write.
nlohmann::ordered_json& JsonValue::get() {
  if (!value_) value_ = std::make_unique<nlohmann::ordered_json>();
  return *value_;
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }

}  // namespace vesk::support
