/*
 * Turns a DeclarationError into the one-line text the user sees, by visiting the variant with an
 * Overloaded set that has one lambda per alternative. Each message opens with the provider's route
 * in backticks, so the faulty `[providers.<name>]` table can be found.
 */
#include "declared/declaration_error.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"

namespace vesk::declared {

std::string DeclarationError::message() const {
  // An alternative added to the variant without a lambda here stops the build, because std::visit
  // needs every alternative handled.
  return std::visit(
      support::Overloaded{
          [](const BadCredentialName& e) {
            return fmt::format("provider `{}`: `{}` is not a usable credential name", e.route, e.key);
          },
          [](const BadCaCert& e) {
            return fmt::format("provider `{}`: could not load CA certificate `{}`: {}", e.route, e.path, e.error);
          },
          [](const BadProxy& e) { return fmt::format("provider `{}`: invalid proxy `{}`: {}", e.route, e.proxy, e.error); },
          [](const BadHttpClient& e) {
            return fmt::format("provider `{}`: could not build an HTTP client: {}", e.route, e.error);
          },
          [](const ReservedHeader& e) {
            return fmt::format(
                "provider `{}`: `headers` may not set `{}`, which is reserved for the provider's credential", e.route,
                e.header);
          },
          [](const NoAddress& e) {
            return fmt::format("provider `{}`: needs a `base_url`, or a `kind` to take one from", e.route);
          },
          [](const UnknownKind& e) {
            // `known` arrives already joined into one text and is printed as is.
            return fmt::format("provider `{}`: unknown kind `{}` (known: {})", e.route, e.kind, e.known);
          },
          [](const MissingHeaderEnv& e) {
            return fmt::format("provider `{}`: header `{}` names environment variable `{}`, which is not set", e.route,
                               e.header, e.key);
          },
      },
      value);
}

}  // namespace vesk::declared
