// JsonValue: a JSON value held inside records (tool arguments, tool result
// values) as an nlohmann::ordered_json, so object members keep their order.
//
// It holds the value by pointer so that record headers need only
// <nlohmann/json_fwd.hpp>; code that looks inside includes <nlohmann/json.hpp>
// and uses *value or value->. Copies are deep; a moved-from JsonValue is null.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace vesk::support {

class JsonValue {
 public:
  JsonValue() noexcept;  // null
  JsonValue(nlohmann::ordered_json value);  // NOLINT: implicit on purpose
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const nlohmann::ordered_json& get() const noexcept;
  nlohmann::ordered_json& get();
  const nlohmann::ordered_json& operator*() const noexcept { return get(); }
  nlohmann::ordered_json& operator*() { return get(); }
  const nlohmann::ordered_json* operator->() const noexcept { return &get(); }
  nlohmann::ordered_json* operator->() { return &get(); }

  // Equal values with object members in the same order.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<nlohmann::ordered_json> value_;  // null pointer: JSON null
};

}  // namespace vesk::support
