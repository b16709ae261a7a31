// AuthError: why a sign-in provider could not supply or renew a credential,
// and StoreError, the failure of credential storage it may carry. Callers show
// message(); the wire client turns it into an authentication failure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/core.h>

namespace vesk::auth_api {

struct StoreError {
  struct InvalidRef {
    std::string text;
    friend bool operator==(const InvalidRef&, const InvalidRef&) = default;
  };
  struct Shadowed {
    std::string name;
    std::string origin;
    friend bool operator==(const Shadowed&, const Shadowed&) = default;
  };
  struct Backend {
    std::string message;
    friend bool operator==(const Backend&, const Backend&) = default;
  };

  std::variant<InvalidRef, Shadowed, Backend> value;

  std::string message() const;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

struct AuthError {
  struct NotConfigured {
    std::string credential;
    friend bool operator==(const NotConfigured&, const NotConfigured&) = default;
  };
  struct RefreshFailed {
    std::string reason;
    friend bool operator==(const RefreshFailed&, const RefreshFailed&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Rejected {
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Store {
    StoreError error;
    friend bool operator==(const Store&, const Store&) = default;
  };
  // Network failures, malformed answers, misuse: the text is the whole message.
  struct Other {
    std::string message;
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<NotConfigured, RefreshFailed, Cancelled, Rejected, Store, Other> value;

  std::string message() const;
  // The storage failure under a Store error; nothing for the other kinds.
  std::optional<std::string> cause() const;
  friend bool operator==(const AuthError&, const AuthError&) = default;
};

}  // namespace vesk::auth_api

template <>
struct fmt::formatter<vesk::auth_api::AuthError> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Context>
  auto format(const vesk::auth_api::AuthError& error, Context& ctx) const {
    std::string text = error.message();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
