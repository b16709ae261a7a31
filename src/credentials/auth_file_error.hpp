// AuthFileError: the failure of every credential file (sign-in documents,
// their lock, imported logins) with its fixed texts. Callers that speak only
// StoreError convert it with to_store_error.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "auth-api/auth_error.hpp"

namespace vesk::credentials {

struct AuthFileError {
  struct InvalidVendor { std::string vendor; };
  struct Exposed { std::string path; std::uint32_t mode; };
  struct Malformed { std::string path; std::string reason; };
  struct NewerSchema { std::string path; std::uint32_t found; std::uint32_t supported; };
  struct NoAccount { std::string vendor; std::string account; };
  struct Locked { std::string path; std::uint64_t waited_ms; };
  struct Io { std::string path; std::string message; };
  struct Path { std::string message; };

  std::variant<InvalidVendor, Exposed, Malformed, NewerSchema, NoAccount, Locked, Io, Path> value;

  // Io with the path's text and the system's message.
  static AuthFileError io(std::string_view path, std::error_code error);
  std::string message() const;
};

auth_api::StoreError to_store_error(const AuthFileError& error);

// The fixed reason word of a JSON failure, by its kind: the text of a
// credential file never reaches a message.
enum class JsonFailure : std::uint8_t { shape, read, truncated, syntax };
std::string_view malformed_reason(JsonFailure failure);

}  // namespace vesk::credentials
