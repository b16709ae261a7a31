/*
 * Builds the texts of credential-file failures. Each AuthFileError holds one of eight variants,
 * and message() formats whichever one is held. to_store_error wraps that text for callers that
 * speak StoreError. malformed_reason turns a JSON failure kind into a fixed word, so no file
 * content is ever quoted.
 */
#include "credentials/auth_file_error.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace vesk::credentials {

AuthFileError AuthFileError::io(std::string_view path, std::error_code error) {
  // decode_lossy keeps a path whose bytes are not UTF-8 from failing the error itself. The error
  // code is reduced to its text here, so the variant holds only strings.
  return {Io{support::utf8::decode_lossy(path), error.message()}};
}

std::string AuthFileError::message() const {
  return std::visit(
      support::Overloaded{
          [](const InvalidVendor& e) {
            return fmt::format("invalid vendor name `{}`: expected lowercase letters, digits, and dashes", e.vendor);
          },
          [](const Exposed& e) {
            // The mode prints in octal padded to four digits, so a mode of 420 (decimal) reads
            // "0644".
            return fmt::format("{} is accessible to other users (mode {:04o}); run `chmod 600 {}` and log in again",
                               e.path, e.mode, e.path);
          },
          [](const Malformed& e) { return fmt::format("{} is not a vesk auth file: {}", e.path, e.reason); },
          [](const NewerSchema& e) {
            return fmt::format("{} was written by a newer vesk (schema version {}; this build understands {})", e.path,
                               e.found, e.supported);
          },
          [](const NoAccount& e) { return fmt::format("no account `{}` is stored for `{}`", e.account, e.vendor); },
          [](const Locked& e) {
            return fmt::format("another vesk process is holding {} (waited {}ms)", e.path, e.waited_ms);
          },
          [](const Io& e) { return fmt::format("{}: {}", e.path, e.message); },
          [](const Path& e) { return e.message; },
      },
      value);
}

auth_api::StoreError to_store_error(const AuthFileError& error) {
  // Only the formatted text survives the conversion; which variant was held is lost.
  return auth_api::StoreError{auth_api::StoreError::Backend{error.message()}};
}

std::string_view malformed_reason(JsonFailure failure) {
  switch (failure) {
    case JsonFailure::shape: return "unexpected shape";
    case JsonFailure::read: return "read failed";
    case JsonFailure::truncated: return "truncated";
    case JsonFailure::syntax: break;
  }
  // Reached by syntax and by any value outside the four named kinds.
  return "malformed JSON";
}

}  // namespace vesk::credentials
