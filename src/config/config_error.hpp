// ConfigError: why the configuration could not be found, read, parsed or
// accepted. Every error about a file begins with that file's path; the command
// layer prints message() and then cause() when there is one.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "paths/path_error.hpp"

namespace vesk::config {

enum class ConfigErrorKind { parse, invalid, read, unresolvable, path };

struct ConfigError {
  // A file that is not TOML or does not fit its record: "{path}: {message}".
  struct Parse {
    std::string path;  // the layer's description
    std::string message;
    bool operator==(const Parse&) const = default;
  };
  // A rule broken by a layer or the merged configuration: "{path}: {message}".
  struct Invalid {
    std::string path;  // the layer's description
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  // "could not read {path}: {system message}"; also for failed writes.
  struct Read {
    std::string path;
    std::error_code source;
    bool operator==(const Read&) const = default;
  };
  // "could not determine {what}".
  struct Unresolvable {
    std::string what;
    bool operator==(const Unresolvable&) const = default;
  };

  // Alternatives in the order of ConfigErrorKind.
  std::variant<Parse, Invalid, Read, Unresolvable, paths::PathError> value;

  ConfigErrorKind kind() const { return static_cast<ConfigErrorKind>(value.index()); }
  std::string message() const;
  // The system error's text for Read; nothing for the other kinds.
  std::optional<std::string> cause() const;

  static ConfigError parse(std::string path, std::string message) {
    return {Parse{std::move(path), std::move(message)}};
  }
  static ConfigError invalid(std::string path, std::string message) {
    return {Invalid{std::move(path), std::move(message)}};
  }
  static ConfigError read(std::string path, std::error_code source) {
    return {Read{std::move(path), source}};
  }
  static ConfigError unresolvable(std::string what) { return {Unresolvable{std::move(what)}}; }
  static ConfigError path(paths::PathError error) { return {std::move(error)}; }

  bool operator==(const ConfigError&) const = default;
};

// Reasons of our own for a Read error, beside the operating system's.
enum class ReadFailure { invalid_utf8 = 1, not_a_file };
const std::error_category& read_failure_category();
std::error_code make_error_code(ReadFailure failure);

}  // namespace vesk::config

template <>
struct std::is_error_code_enum<vesk::config::ReadFailure> : std::true_type {};
