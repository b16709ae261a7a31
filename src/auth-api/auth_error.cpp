/*
 * Renders each error alternative as a one-line message through std::visit over an overload set,
 * with one lambda per alternative. A Store error puts the nested StoreError's own message after
 * its prefix. cause() gives that nested message alone.
 */
#include "auth-api/auth_error.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"

namespace vesk::auth_api {

std::string StoreError::message() const {
  return std::visit(
      support::Overloaded{
          [](const InvalidRef& e) {
            return fmt::format("invalid credential reference `{}`: expected a shell identifier", e.text);
          },
          [](const Shadowed& e) {
            return fmt::format("`{}` is shadowed by read-only source `{}` and cannot be written", e.name, e.origin);
          },
          [](const Backend& e) { return fmt::format("credential backend failure: {}", e.message); },
      },
      value);
}

std::string AuthError::message() const {
  return std::visit(
      support::Overloaded{
          [](const NotConfigured& e) { return fmt::format("no credential configured for `{}`", e.credential); },
          [](const RefreshFailed& e) {
            return fmt::format("the stored credential expired and could not be refreshed: {}", e.reason);
          },
          [](const Cancelled&) { return std::string("the login flow was cancelled"); },
          [](const Rejected& e) { return fmt::format("the provider rejected the credential: {}", e.reason); },
          [](const Store& e) { return fmt::format("credential storage failed: {}", e.error.message()); },
          [](const Other& e) { return e.message; },
      },
      value);
}

// Only a Store error has a cause. For Store{Shadowed{"KEY","env"}}, cause() is "`KEY` is shadowed
// by read-only source `env` and cannot be written", and message() puts "credential storage failed:
// " before that text. Every other kind gives nullopt.
std::optional<std::string> AuthError::cause() const {
  if (const auto* store = std::get_if<Store>(&value)) return store->error.message();
  return std::nullopt;
}

}  // namespace vesk::auth_api
