/*
 * Builds the codex vendor's settings and the table of hooks that the shared OAuth sign-in calls,
 * then assembles that sign-in. for_issuer derives every endpoint from one trimmed issuer.
 * codex_table copies the config into lambdas for the authorization address, the token and device
 * endpoints, and the JSON refresh body. make_codex_auth joins the table with the derived settings,
 * the store, home, importer and an HTTP context.
 */
#include "auth-codex/codex_auth.hpp"

#include <fmt/format.h>

#include "oauth/form.hpp"
#include "support/json_writer.hpp"

namespace vesk::auth_codex {

using auth_api::AuthError;

namespace {

// The ChatGPT sign-in service and the public client vesk is registered as.
constexpr std::string_view kIssuer = "https://auth.openai.com";
constexpr std::string_view kClientId = "app_vesk00codex0signin00000a";

// Drops every trailing slash, so "x//" becomes "x" and a text of only slashes becomes empty.
// Callers append paths that start with "/".
std::string trim_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

CodexAuthConfig CodexAuthConfig::for_issuer(std::string issuer) {
  CodexAuthConfig config;
  // Trimming first keeps the derived endpoints free of a doubled slash when the issuer ends in
  // "/".
  config.issuer = trim_slashes(std::move(issuer));
  config.client_id = std::string(kClientId);
  // scope_param joins these with spaces; the same text goes into the authorization address, the
  // refresh body and the shared settings.
  config.scopes = {"openid", "profile", "email", "offline_access", "api.connectors.read", "api.connectors.invoke"};
  config.authorization_url = config.issuer + "/oauth/authorize";
  config.token_url = config.issuer + "/oauth/token";
  config.device_code_url = config.issuer + "/oauth/device/code";
  config.originator = "codex_cli_rs";
  return config;
}

CodexAuthConfig CodexAuthConfig::defaults() { return for_issuer(std::string(kIssuer)); }

// Joins with single spaces: {"openid","profile"} gives "openid profile".
std::string CodexAuthConfig::scope_param() const { return fmt::format("{}", fmt::join(scopes, " ")); }

// If token_url differs from the default derived from the issuer, that override always wins.
// Otherwise a stored account's issuer, trimmed, chooses the endpoint, so an account signed in
// under another issuer refreshes there. With no stored issuer, the result is token_url.
std::string CodexAuthConfig::token_endpoint_for(const std::optional<std::string>& stored_issuer) const {
  if (token_url != trim_slashes(issuer) + "/oauth/token") return token_url;
  if (stored_issuer) return trim_slashes(*stored_issuer) + "/oauth/token";
  return token_url;
}

std::expected<std::string, AuthError> authorize_url(const CodexAuthConfig& config, const std::string& redirect,
                                                    const oauth::Pkce& pkce, const std::string& state) {
  // The pairs are encoded in this order; the sign-in test expects exactly this sequence of names.
  const oauth::Form pairs{{"response_type", "code"},
                          {"client_id", config.client_id},
                          {"redirect_uri", redirect},
                          {"scope", config.scope_param()},
                          {"code_challenge", pkce.challenge},
                          {"code_challenge_method", "S256"},
                          {"id_token_add_organizations", "true"},
                          {"codex_cli_simplified_flow", "true"},
                          {"state", state},
                          {"originator", config.originator}};
  std::string url = config.authorization_url + "?" + oauth::form_encode(pairs);
  // An authorization_url that sign_in_url refuses gives an Other error instead of an address to
  // open.
  if (!oauth::sign_in_url(url)) {
    return std::unexpected(AuthError{AuthError::Other{"authorize endpoint is not a URL: not an absolute http(s) address"}});
  }
  return url;
}

oauth::VendorTable codex_table(const CodexAuthConfig& config) {
  oauth::VendorTable table;
  table.id = "codex";
  table.api_key_name = "OPENAI_API_KEY";
  table.api_key_label = "openai-api-key";
  table.access_token_label = "openai-access-token";
  table.import_warning = "ignoring an existing codex CLI login";
  table.adoption_notice = "adopting the existing codex CLI login";
  table.refresh_warning = "chatgpt token refresh failed";
  table.expired_prefix = "the ChatGPT access token expired and could not be renewed: ";
  // All three modes are chatgpt, so a refresh rewrites an account stored under another mode; the
  // tests store oidc and read back chatgpt.
  table.browser_mode = credentials::AuthMode::chatgpt;
  table.device_mode = credentials::AuthMode::chatgpt;
  table.refreshed_mode = credentials::AuthMode::chatgpt;
  table.unrefreshable_is_not_configured = true;
  table.port = config.port;
  table.callback_path = "/auth/callback";
  // The vendor knows this client's redirect by host name, not by address.
  table.redirect_uri = [](std::uint16_t port) { return fmt::format("http://localhost:{}/auth/callback", port); };
  // The lambdas capture config by value, so the table does not depend on the caller's config
  // staying alive.
  table.authorize_url = [config](const std::string& redirect, const oauth::Pkce& pkce, const std::string& state,
                                 const support::CancelToken&) { return authorize_url(config, redirect, pkce, state); };
  table.token_endpoint = [config](const std::optional<std::string>& issuer, const support::CancelToken&) {
    return issuer ? config.token_endpoint_for(issuer) : config.token_url;
  };
  table.device_endpoint = [config](const support::CancelToken&) { return config.device_code_url; };
  // Built as JSON by hand. append_json_string adds each value quoted. A missing refresh token is
  // sent as an empty string. The body is returned with its content type.
  table.refresh_body = [config](const credentials::AuthTokens& tokens) {
    std::string body = "{\"grant_type\":\"refresh_token\",\"refresh_token\":";
    support::json::append_json_string(body, tokens.refresh_token.value_or(""));
    body += ",\"client_id\":";
    support::json::append_json_string(body, config.client_id);
    body += ",\"scope\":";
    support::json::append_json_string(body, config.scope_param());
    body += "}";
    return std::pair{body, std::string("application/json")};
  };
  table.token_headers = [](const std::string& token) { return auth_api::AuthHeaders::bearer(token); };
  return table;
}

// Uses the injected client when one is given, so tests can supply their own.
std::shared_ptr<oauth::VendorSignIn> make_codex_auth(CodexAuthConfig config, CodexParts parts) {
  auto client = parts.client;
  if (!client) {
    auto made = http_client::HttpClient::create();
    // A default client only fails on settings it does not have.
    if (!made) std::abort();
    client = std::move(*made);
  }
  // Only timing and identity go into the settings; the endpoints reach the sign-in through the
  // table's lambdas.
  oauth::VendorSettings settings{config.issuer,     config.client_id,    config.scope_param(),
                                 config.stale_skew, config.browser_wait, config.slow_down_step};
  return std::make_shared<oauth::VendorSignIn>(oauth::VendorSignIn::Parts{
      codex_table(config), std::move(settings), std::move(parts.store), std::move(parts.home),
      std::move(parts.importer), oauth::HttpContext{std::move(client), parts.clock}, parts.delay});
}

}  // namespace vesk::auth_codex
