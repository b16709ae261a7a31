/*
 * Renders ConfigError texts and gives ReadFailure its own std::error_category. This lets a Read
 * error carry either an operating-system code or one of these reasons. Both kinds then print the
 * same way through message().
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"

namespace vesk::config {

namespace {

class ReadFailureCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vesk.config.read"; }
  std::string message(int value) const override {
    switch (static_cast<ReadFailure>(value)) {
      case ReadFailure::invalid_utf8:
        return "stream did not contain valid UTF-8";
      case ReadFailure::not_a_file:
        return "not a regular file";
    }
    // Reached for an integer that is not a ReadFailure member, e.g. 0, since the members start at
    // 1.
    return "unknown read failure";
  }
};

}  // namespace

const std::error_category& read_failure_category() {
  // One function-local instance is used because error codes compare categories by address.
  static const ReadFailureCategory category;
  return category;
}

std::error_code make_error_code(ReadFailure failure) {
  return {static_cast<int>(failure), read_failure_category()};
}

std::string ConfigError::message() const {
  return std::visit(
      support::Overloaded{
          [](const Parse& e) { return fmt::format("{}: {}", e.path, e.message); },
          [](const Invalid& e) { return fmt::format("{}: {}", e.path, e.message); },
          [](const Read& e) { return fmt::format("could not read {}: {}", e.path, e.source.message()); },
          [](const Unresolvable& e) { return fmt::format("could not determine {}", e.what); },
          [](const paths::PathError& e) { return e.message(); },
      },
      value);
}

std::optional<std::string> ConfigError::cause() const {
  // Only Read carries a system error whose text can be reported separately.
  if (const auto* read = std::get_if<Read>(&value)) return read->source.message();
  return std::nullopt;
}

}  // namespace vesk::config
