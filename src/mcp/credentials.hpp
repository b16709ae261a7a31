// The OAuth credentials of one remote MCP server: where its tokens are stored
// (`<home>/mcp/auth.<store name>.json`, the sign-in document format of the
// vendor sign-ins), the OAuth client the sign-in obtained for it (one entry of
// `<home>/mcp/clients.json`), the bearer token each request carries and its
// renewal. The server connection and its HTTP transport ask `bearer()` before
// a request and `refresh()` after a 401; `vesk mcp` signs in and out.
//
//   auto auth = ServerAuth::create(AuthHome::of(home), "tools", "https://h/mcp");
//   auto token = (*auth)->bearer(cancel);          // none: send without one
//   if (status == 401) token = (*auth)->refresh(cancel);
//
// A store, registration or token endpoint that fails is an error, not "no
// token"; bearer_source() is where the transports, which cannot act on one,
// have it logged.
//
// Renewal is serialized by the token document's lock, so of several stale
// callers (threads or processes) only the first posts to the token endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth-api/auth_error.hpp"
#include "auth-api/login_ui.hpp"
#include "credentials/vendor_auth.hpp"
#include "mcp/bearer.hpp"
#include "oauth/form.hpp"
#include "oauth/tokens.hpp"
#include "paths/abs_path.hpp"
#include "support/cancel_token.hpp"
#include "support/json_node.hpp"

namespace vesk::mcp::auth {

using auth_api::AuthError;

// A sign-in failure of no more particular kind, saying `message`.
AuthError other(std::string message);

struct AuthHome {
  paths::AbsPath dir;      // <home>/mcp
  paths::AbsPath clients;  // <home>/mcp/clients.json

  static AuthHome of(const paths::AbsPath& home);
};

// The OAuth client remembered for one server URL.
struct Registration {
  std::string client_id;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  friend bool operator==(const Registration&, const Registration&) = default;
};

using Registrations = std::map<std::string, Registration, std::less<>>;

// clients.json as text (two-space indent, keys in byte order, final line
// feed), and back; the parse error is the reader's message with its place.
std::string render_registrations(const Registrations& registrations);
std::expected<Registrations, std::string> parse_registrations(std::string_view text);

// The name a server's token document is stored under: a slug of the server
// name, then 16 hex digits of SHA-256 of the URL. A short or non-cryptographic
// hash would let a plugin pick a URL that lands on another server's document
// and so receive that server's token.
std::string store_name(std::string_view server_name, std::string_view url);

// Candidate metadata addresses for a URL: the path-specific one (when the URL
// has a path), then the one at the origin's root. Empty when it is no URL.
std::vector<std::string> well_known(std::string_view url, std::string_view suffix);
// The `resource_metadata=` value of a challenge header.
std::optional<std::string> resource_metadata_hint(std::string_view header);
// The reason an OAuth error answer gives: error_description, else error.
std::string describe(const support::json::Node& value);

// Whether a protected resource's `resource` may stand for the server at
// `url`: the URL itself, or an address of the same origin whose path is a
// whole-segment prefix of the server's path.
bool resource_covers(std::string_view resource, std::string_view url);

// Endpoints that receive codes, tokens or client registrations: https, or
// http only to this machine. Nothing when the address is acceptable.
std::optional<std::string> insecure_endpoint(std::string_view what, std::string_view url);

struct ServerAuthOptions {
  std::shared_ptr<http_client::HttpClient> client;  // none: one of its own
  std::shared_ptr<support::Clock> clock;        // none: the system clock
  credentials::LockTiming lock_timing = {};
  std::chrono::seconds browser_wait{300};
};

class ServerAuth {
 public:
  using Options = ServerAuthOptions;

  static std::expected<std::shared_ptr<ServerAuth>, AuthError> create(AuthHome home, std::string name,
                                                                     std::string url, Options options = {});

  const std::string& name() const { return name_; }
  const std::string& url() const { return url_; }
  const std::string& store() const { return store_name_; }

  // None when nothing is stored (or, for refresh, nothing can renew it).
  std::expected<std::optional<std::string>, AuthError> bearer(const support::CancelToken& cancel = {});
  std::expected<std::optional<std::string>, AuthError> refresh(const support::CancelToken& cancel = {});

  std::expected<bool, AuthError> has_credential() const;
  std::expected<std::optional<credentials::AuthTokens>, AuthError> stored() const;
  // True when a token document was removed; the registration stays.
  std::expected<bool, AuthError> logout();

  std::expected<std::optional<Registration>, AuthError> registration() const;
  std::expected<Registrations, AuthError> registrations() const;
  // Read, change and write clients.json under its lock, so sign-ins to two
  // servers at once keep both entries.
  std::expected<void, AuthError> remember(const Registration& registration) const;

  void cache(credentials::AuthTokens tokens);
  std::optional<std::string> fresh_cached() const;

  std::expected<credentials::AuthTokens, AuthError> token_request(const std::string& endpoint,
                                                                 const oauth::Form& form,
                                                                 const support::CancelToken& cancel) const;

  // The browser sign-in (sign_in.cpp). Nothing is written before the code
  // exchange has answered.
  std::expected<void, AuthError> login(auth_api::LoginUi& ui, const support::CancelToken& cancel = {});

  std::int64_t now() const;
  const oauth::HttpContext& http() const { return http_; }

 private:
  ServerAuth(AuthHome home, std::string name, std::string url, oauth::HttpContext http, Options options);
  bool stale(const credentials::AuthTokens& tokens) const;

  credentials::VendorAuthStore documents_;
  paths::AbsPath clients_;
  std::string url_;
  std::string name_;
  std::string store_name_;
  oauth::HttpContext http_;
  std::chrono::seconds browser_wait_;
  mutable std::mutex cache_mu_;
  std::optional<credentials::AuthTokens> cached_;  // under cache_mu_
};

// Every request of one sign-in or token exchange may take this long.
inline constexpr auto kRequestLimit = std::chrono::seconds(30);

// What an HTTP transport needs of a server's credentials: the token for the
// next request, and one renewal after the server answered 401. An error is
// logged and the request goes without a token.
std::shared_ptr<mcp::BearerSource> bearer_source(std::shared_ptr<ServerAuth> auth);

// The transports' lookup of each server's stored sign-in under `home`; none
// for an address no sign-in can be kept for.
BearerLookup stored_credentials(AuthHome home);

}  // namespace vesk::mcp::auth
