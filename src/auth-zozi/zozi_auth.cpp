/*
 * Builds the zozi vendor's sign-in from a ZoziAuthConfig. for_issuer derives every endpoint from
 * the issuer with its trailing slashes removed. make_zozi_auth then fills an oauth::VendorTable
 * whose lambdas do several jobs: they resolve endpoints through one DiscoveryCache shared by all
 * three, build the authorization address with authorize_url, write the refresh form and add the
 * client headers. It hands that table, the settings and the caller's parts to oauth::VendorSignIn.
 */
#include "auth-zozi/zozi_auth.hpp"

#include <fmt/format.h>

#include "oauth/form.hpp"

namespace vesk::auth_zozi {

using auth_api::AuthError;

namespace {

// The xAI sign-in service and the public client vesk is registered as.
constexpr std::string_view kIssuer = "https://auth.x.ai";
constexpr std::string_view kClientId = "7e5c0a1d-3b9f-4c2e-8d6a-0f4b2c9e1a57";

}  // namespace

ZoziAuthConfig ZoziAuthConfig::for_issuer(std::string issuer) {
  while (issuer.ends_with('/')) issuer.pop_back();
  ZoziAuthConfig config;
  config.issuer = std::move(issuer);
  config.client_id = std::string(kClientId);
  // Joined by single spaces in scope_param, these ten scopes make a 134-character parameter.
  config.scopes = {"openid",           "profile",          "email",          "offline_access",
                   "zozi-cli:access",  "api:access",       "conversations:read", "conversations:write",
                   "workspaces:read",  "workspaces:write"};
  config.authorization_url = config.issuer + "/oauth2/authorize";
  config.token_url = config.issuer + "/oauth2/token";
  config.device_code_url = config.issuer + "/oauth2/device/code";
  config.client_version = "1.0.13";
  return config;
}

ZoziAuthConfig ZoziAuthConfig::defaults() { return for_issuer(std::string(kIssuer)); }

std::string ZoziAuthConfig::scope_param() const { return fmt::format("{}", fmt::join(scopes, " ")); }

std::expected<std::string, AuthError> authorize_url(const std::string& endpoint, const ZoziAuthConfig& config,
                                                    const std::string& redirect, const oauth::Pkce& pkce,
                                                    const std::string& state) {
  // The endpoint is checked before anything is encoded; a rejected one yields the error and no
  // address.
  if (!oauth::sign_in_url(endpoint)) {
    return std::unexpected(AuthError{AuthError::Other{"authorize endpoint is not a URL: not an absolute http(s) address"}});
  }
  const oauth::Form pairs{{"response_type", "code"},       {"client_id", config.client_id},
                          {"redirect_uri", redirect},      {"scope", config.scope_param()},
                          {"state", state},                {"code_challenge", pkce.challenge},
                          {"code_challenge_method", "S256"}};
  std::string base = endpoint;
  std::string fragment;
  // The fragment is cut off and put back at the very end, because pairs appended after a '#' would
  // not be part of the query.
  if (const std::size_t hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.erase(hash);
  }
  // With no '?' the pairs start a query, a trailing '?' takes them directly, and an existing query
  // gets '&'. For an endpoint ending "?tenant=a#frag", the base keeps "?tenant=a", joins with '&'
  // and ends with "#frag".
  const char joiner = base.find('?') == std::string::npos ? '?' : (base.ends_with('?') ? '\0' : '&');
  if (joiner != '\0') base += joiner;
  return base + oauth::form_encode(pairs) + fragment;
}

std::shared_ptr<oauth::VendorSignIn> make_zozi_auth(ZoziAuthConfig config, ZoziParts parts) {
  auto client = parts.client;
  // A client passed in through parts is used as is; only its absence leads to creating a default
  // one.
  if (!client) {
    auto made = http_client::HttpClient::create();
    if (!made) std::abort();  // a default client only fails on settings it does not have
    client = std::move(*made);
  }
  const oauth::HttpContext http{client, parts.clock};
  // One cache is shared by the three endpoint lambdas, so a single discovery answer serves the
  // authorization, token and device endpoints for an hour.
  auto cache = std::make_shared<DiscoveryCache>();

  oauth::VendorTable table;
  table.id = "zozi";
  table.api_key_name = "XAI_API_KEY";
  table.api_key_label = "xai-api-key";
  table.access_token_label = "xai-access-token";
  table.import_warning = "ignoring an existing zozi CLI login";
  table.adoption_notice = "adopting the existing zozi CLI login";
  table.refresh_warning = "xai token refresh failed";
  table.expired_prefix = "the xAI access token expired and could not be renewed: ";
  table.browser_mode = credentials::AuthMode::oidc;
  table.device_mode = credentials::AuthMode::device_code;
  table.refreshed_mode = std::nullopt;
  table.unrefreshable_is_not_configured = false;
  table.port = 0;
  table.callback_path = "/callback";
  // The redirect URI is formatted from whatever port the sign-in passes in.
  table.redirect_uri = [](std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/callback", port); };
  // The lambdas capture config, cache and http by value, so the table stays valid after this
  // function returns, and the cache lives as long as any of them does.
  table.authorize_url = [config, cache, http](const std::string& redirect, const oauth::Pkce& pkce,
                                              const std::string& state, const support::CancelToken& cancel) {
    const std::string endpoint =
        resolve_endpoint(*cache, http, Endpoint::authorization, config.authorization_url, config.issuer, cancel);
    return authorize_url(endpoint, config, redirect, pkce, state);
  };
  table.token_endpoint = [config, cache, http](const std::optional<std::string>& issuer,
                                               const support::CancelToken& cancel) {
    // The token's own issuer, when present, chooses the discovery document and the default to
    // compare against; otherwise the configured issuer does.
    return resolve_endpoint(*cache, http, Endpoint::token, config.token_url, issuer.value_or(config.issuer), cancel);
  };
  table.device_endpoint = [config, cache, http](const support::CancelToken& cancel) {
    return resolve_endpoint(*cache, http, Endpoint::device_authorization, config.device_code_url, config.issuer,
                            cancel);
  };
  table.refresh_body = [config](const credentials::AuthTokens& tokens) {
    oauth::Form form{{"grant_type", "refresh_token"},
                     {"refresh_token", tokens.refresh_token.value_or("")},
                     {"client_id", config.client_id}};
    // When the access token's claims decode, its principal type and id are appended after the
    // three standard fields; otherwise the form carries only those three.
    if (auto claims = oauth::read_claims(tokens.access_token)) {
      if (claims->principal_type) form.emplace_back("principal_type", *claims->principal_type);
      if (claims->principal_id) form.emplace_back("principal_id", *claims->principal_id);
    }
    return std::pair{oauth::form_encode(form), std::string("application/x-www-form-urlencoded")};
  };
  // Only the version is captured; each request gets the bearer header followed by the two client
  // headers, in that order.
  table.token_headers = [version = config.client_version](const std::string& token) {
    return auth_api::AuthHeaders::bearer(token).with("x-zozi-client-version", version).with("x-zozi-client-identifier",
                                                                                           "vesk");
  };

  oauth::VendorSettings settings{config.issuer,     config.client_id,    config.scope_param(),
                                 config.stale_skew, config.browser_wait, config.slow_down_step};
  return std::make_shared<oauth::VendorSignIn>(oauth::VendorSignIn::Parts{
      std::move(table), std::move(settings), std::move(parts.store), std::move(parts.home), std::move(parts.importer),
      http, parts.delay});
}

}  // namespace vesk::auth_zozi
