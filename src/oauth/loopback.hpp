// Loopback: the one-shot listener on 127.0.0.1 that receives the browser's
// redirect at the end of a browser sign-in and hands over the authorization
// code. It serves one connection at a time; a redirect whose `state` is not
// the one this sign-in issued gets an error page and is otherwise ignored, so
// a forged link or a stale tab can neither end nor steer the sign-in.
//
//   auto listener = Loopback::bind("127.0.0.1", 0, "/callback");
//   auto redirect = listener->redirect_uri();         // http://127.0.0.1:PORT/callback
//   auto code = listener->await_code(state, 300s, clock, cancel);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "auth-api/auth_error.hpp"
#include "support/cancel_token.hpp"
#include "support/clock.hpp"
#include "support/unique_fd.hpp"

namespace vesk::oauth {

// The page a browser sees after a successful redirect.
inline constexpr std::string_view kSignedInPage =
    "<!doctype html><meta charset=utf-8><title>Signed in</title><p>Signed in. You can close this tab and return to "
    "the terminal.";

class Loopback {
 public:
  // Listens on the first address of (host, port) that can be bound; the error
  // is the system's text ("could not resolve to any address" when none).
  static std::expected<Loopback, std::string> bind(const std::string& host, std::uint16_t port, std::string path);

  std::expected<std::uint16_t, auth_api::AuthError> port() const;
  // "http://127.0.0.1:{port}{path}".
  std::expected<std::string, auth_api::AuthError> redirect_uri() const;
  const std::string& path() const { return path_; }

  // Serves connections until a redirect with this `state` arrives: its code,
  // or the error it carries (access_denied: Cancelled; others: Rejected).
  // `within` elapsing or `cancel` firing gives Cancelled. Each read of a
  // request may take 10 s on `clock` before the connection is dropped.
  std::expected<std::string, auth_api::AuthError> await_code(std::string_view state,
                                                             support::Clock::duration within,
                                                             const std::shared_ptr<support::Clock>& clock,
                                                             const support::CancelToken& cancel);

 private:
  Loopback(support::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  support::UniqueFd fd_;
  std::string path_;
};

// What a redirect to the callback path asks of the listener.
struct Redirect {
  enum class Verdict { code, wrong_state, ends_with_error };
  Verdict verdict;
  std::string code;                       // verdict code
  std::optional<auth_api::AuthError> error;  // otherwise
};
// Reads the query of a redirect: a missing or different state is
// wrong_state, whatever else it carries.
Redirect classify(std::string_view query, std::string_view state);

// The head's request target when the first line is "GET <target> ...".
std::optional<std::string> request_target(std::string_view head);

}  // namespace vesk::oauth
