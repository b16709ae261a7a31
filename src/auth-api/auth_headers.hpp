// AuthHeaders: the request headers a sign-in provider wants on every request
// to its vendor, in order. The wire client appends them after its own headers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vesk::auth_api {

struct AuthHeaders {
  // Lower-case names ("authorization", "x-api-key"); values are secrets.
  std::vector<std::pair<std::string, std::string>> pairs;

  // One pair: "authorization" = "Bearer {token}".
  static AuthHeaders bearer(std::string_view token) {
    AuthHeaders headers;
    headers.pairs.emplace_back("authorization", "Bearer " + std::string(token));
    return headers;
  }
  // Appends one pair at the end.
  AuthHeaders with(std::string name, std::string value) && {
    pairs.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }

  friend bool operator==(const AuthHeaders&, const AuthHeaders&) = default;
};

}  // namespace vesk::auth_api
