// The browser sign-in to one remote MCP server: find the authorization server
// through the server's protected-resource metadata, obtain a client (the
// remembered one or a dynamic registration), send the browser there with PKCE,
// take the code on a loopback listener and exchange it. Every step waits for
// one thing; the only writes happen after the code exchange has answered, so a
// sign-in that fails earlier leaves the token document and clients.json alone.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http-client/http_status_text.hpp"
#include "mcp/credentials.hpp"
#include "oauth/loopback.hpp"
#include "oauth/random_token.hpp"
#include "support/deadline.hpp"
#include "support/json_reader.hpp"

namespace vesk::mcp::auth {

namespace json = support::json;

namespace {

// Fields read from an authorization-server list document. An absent list reads as empty.
// `protected_resource` treats an empty `authorization_servers` as an unusable document and moves
// on to the next candidate.
struct Protected {
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
  std::optional<std::string> resource;
};

// When either endpoint is absent it reads as an empty string. `server_metadata` rejects a document
// with an empty authorization or token endpoint, so only the registration endpoint may truly be
// missing.
struct ServerMetadata {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::vector<std::string> scopes_supported;
  std::optional<std::string> registration_endpoint;
};

// Absent lists become empty vectors through `defaulted`. An absent resource stays `nullopt`, which
// `login` then replaces with the server's own URL.
json::Read<void> read_json(const json::Node& node, Protected& out) {
  return json::read_record(node, {.expecting = "struct Protected"},
                           {json::defaulted("authorization_servers", out.authorization_servers),
                            json::defaulted("scopes_supported", out.scopes_supported),
                            json::optional("resource", out.resource)});
}

json::Read<void> read_json(const json::Node& node, ServerMetadata& out) {
  return json::read_record(node, {.expecting = "struct ServerMetadata"},
                           {json::defaulted("authorization_endpoint", out.authorization_endpoint),
                            json::defaulted("token_endpoint", out.token_endpoint),
                            json::defaulted("scopes_supported", out.scopes_supported),
                            json::optional("registration_endpoint", out.registration_endpoint)});
}

// Accepts only tab and the bytes 32 to 126. A header containing CR, LF, another control byte or
// any non-ASCII byte (for example UTF-8 text) is refused as a whole.
bool visible_ascii(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// The separator goes only between items, so {"read","write"} with " " gives "read write". A single
// item gives itself, and an empty vector gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Holds references only. The `ServerAuth` and the cancel token must outlive it, which `login`
// guarantees by keeping it on its own stack. Every method is const and writes nothing to disk.
class SignIn {
 public:
  SignIn(ServerAuth& auth, const support::CancelToken& cancel) : auth_(auth), cancel_(cancel) {}

  // Sends an unauthenticated JSON-RPC initialize and reads a metadata hint only from a 401's
  // WWW-Authenticate header. Every other outcome gives `nullopt`, and discovery then proceeds from
  // well-known addresses alone.
  std::optional<std::string> challenge() const {
    nlohmann::ordered_json probe = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                    {"params", nlohmann::ordered_json::object()}};
    http_client::HttpRequest request{
        "POST",
        auth_.url(),
        {{"accept", "application/json, text/event-stream"}, {"content-type", "application/json"}},
        probe.dump()};
    auto deadline = support::Deadline::start(auth_.http().clock, auth_.http().clock->now() + kRequestLimit, cancel_);
    // Without a time limit no probe is sent; the hint is only a shortcut.
    if (!deadline) return std::nullopt;
    auto answer = auth_.http().client->send(std::move(request), deadline->token());
    // A 2xx or any other status means the server gave no challenge to read, not that sign-in is
    // impossible.
    if (!answer || answer->status() != 401) return std::nullopt;
    const auto header = answer->header("www-authenticate");
    if (!header || !visible_ascii(*header)) return std::nullopt;
    return resource_metadata_hint(*header);
  }

  // One candidate address, one attempt; nothing when it gave nothing usable.
  template <class Record>
  std::optional<Record> fetch(const std::string& address) const {
    // A plain GET with no headers, bounded by `kRequestLimit`. A transport failure, a status
    // outside 200..299 or a body that does not read as `Record` all collapse into `nullopt`, so
    // the caller simply tries its next address.
    auto answer = oauth::fetch(auth_.http(), http_client::HttpRequest{"GET", address, {}, {}}, kRequestLimit, cancel_);
    if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
    auto record = json::read_text<Record>(answer->body);
    if (!record) return std::nullopt;
    return std::move(*record);
  }

  // Candidate order is the hint first, then the well-known addresses derived from the server URL.
  // The first document naming at least one authorization server wins, and the error message lists
  // every candidate in the order tried.
  std::expected<Protected, AuthError> protected_resource(const std::optional<std::string>& hint) const {
    std::vector<std::string> candidates;
    if (hint) candidates.push_back(*hint);
    for (auto& address : well_known(auth_.url(), "oauth-protected-resource")) candidates.push_back(std::move(address));
    for (const auto& address : candidates) {
      auto found = fetch<Protected>(address);
      if (found && !found->authorization_servers.empty()) return std::move(*found);
    }
    return std::unexpected(other(fmt::format("`{}` published no OAuth metadata at {}, so vesk cannot tell where to sign in",
                                             auth_.name(), joined(candidates, " or "))));
  }

  ServerMetadata server_metadata(const std::string& issuer) const {
    auto candidates = well_known(issuer, "oauth-authorization-server");
    for (auto& address : well_known(issuer, "openid-configuration")) candidates.push_back(std::move(address));
    for (const auto& address : candidates) {
      auto found = fetch<ServerMetadata>(address);
      if (found && !found->authorization_endpoint.empty() && !found->token_endpoint.empty()) return std::move(*found);
    }
    std::string base = issuer;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return ServerMetadata{base + "/authorize", base + "/token", {}, base + "/register"};
  }

  // Reading the remembered registration can itself fail, and that error is passed on. A remembered
  // client is reused only when its token endpoint equals the one just discovered, so a client
  // registered with a different server is never offered to this one.
  std::expected<std::string, AuthError> client_id(const ServerMetadata& metadata, const std::string& redirect) const {
    auto remembered = auth_.registration();
    if (!remembered) return std::unexpected(std::move(remembered.error()));
    if (*remembered && (*remembered)->token_endpoint == metadata.token_endpoint) return (*remembered)->client_id;
    if (!metadata.registration_endpoint) {
      return std::unexpected(
          other(fmt::format("`{}` offers no client registration and vesk has no client id for it", auth_.name())));
    }
    // Registers a public client: no secret is requested, and the only redirect is this sign-in's
    // loopback address, so a registration made here is tied to that port.
    nlohmann::ordered_json body = {{"client_name", "vesk"},
                                   {"redirect_uris", {redirect}},
                                   {"grant_types", {"authorization_code", "refresh_token"}},
                                   {"response_types", {"code"}},
                                   {"token_endpoint_auth_method", "none"}};
    http_client::HttpRequest request{
        "POST", *metadata.registration_endpoint, {{"content-type", "application/json"}}, body.dump()};
    auto answer = oauth::fetch(auth_.http(), std::move(request), kRequestLimit, cancel_);
    // A network failure, an answer over 1 MiB and any other unusable answer each get their own
    // wording.
    if (!answer) {
      const auto& [failure, text] = answer.error();
      if (failure == oauth::AnswerFailure::unreachable) {
        return std::unexpected(other(fmt::format("could not register with `{}`: {}", auth_.name(), text)));
      }
      return std::unexpected(other(fmt::format(
          "registration answered unusably: {}", failure == oauth::AnswerFailure::too_large ? "more than 1 MiB" : text)));
    }
    // The body is parsed before the status is checked so that a refusal can quote the server's
    // JSON, passed through `terminal_safe`. A body that is not JSON is reported the same way
    // whatever the status.
    auto parsed = json::parse(answer->body);
    if (!parsed) return std::unexpected(other("registration answered unusably: " + parsed.error().to_string()));
    if (answer->status < 200 || answer->status > 299) {
      return std::unexpected(AuthError{AuthError::Rejected{
          fmt::format("`{}` refused to register a client ({}): {}", auth_.name(),
                      http_client::http_status_text(answer->status), oauth::terminal_safe(describe(*parsed)))}});
    }
    // Only a string `client_id` counts. Other fields such as a returned `client_secret` are
    // ignored.
    const auto* id = parsed->is_object() ? parsed->find("client_id") : nullptr;
    if (!id || !id->is_string()) return std::unexpected(other("the registration returned no client id"));
    return id->as_string();
  }

 private:
  ServerAuth& auth_;
  const support::CancelToken& cancel_;
};

// The authorization endpoint with the sign-in's parameters after any query it
// already has (and before a fragment).
std::expected<std::string, AuthError> authorization_address(const std::string& endpoint, const oauth::Form& params) {
  if (!oauth::sign_in_url(endpoint)) {
    return std::unexpected(other("authorize endpoint is not a URL: not an absolute http(s) address"));
  }
  const auto hash = endpoint.find('#');
  std::string address = endpoint.substr(0, hash);
  address += address.find('?') == std::string::npos ? '?' : '&';
  address += oauth::form_encode(params);
  if (hash != std::string::npos) address += endpoint.substr(hash);
  return address;
}

}  // namespace

// Each step uses what the previous one found: hint, resource metadata, server metadata, endpoint
// checks, loopback, client, browser, code, token exchange. Any failure returns at once.
std::expected<void, AuthError> ServerAuth::login(auth_api::LoginUi& ui, const support::CancelToken& cancel) {
  SignIn flow(*this, cancel);
  // A missing hint is not an error; `protected_resource` still tries the well-known addresses.
  const auto hint = flow.challenge();
  auto protected_metadata = flow.protected_resource(hint);
  if (!protected_metadata) return std::unexpected(std::move(protected_metadata.error()));
  // A server may only name itself (or a part of its own origin above it) as
  // the resource; otherwise the token obtained here would be minted for, and
  // usable at, some other service.
  if (protected_metadata->resource && !resource_covers(*protected_metadata->resource, url_)) {
    return std::unexpected(other(fmt::format("`{}` published OAuth metadata for another resource ({}), so vesk will not sign in with it",
                                             name_, oauth::terminal_safe(*protected_metadata->resource))));
  }
  // `protected_resource` only returns documents with a non-empty server list, so `front()` has an
  // element. Only the first listed server is used.
  const std::string issuer = protected_metadata->authorization_servers.front();
  const ServerMetadata metadata = flow.server_metadata(issuer);
  // Codes, tokens and client registrations never travel in the clear.
  for (const auto& [what, endpoint] : {std::pair<std::string_view, std::optional<std::string>>{"authorization", metadata.authorization_endpoint},
                                       {"token", metadata.token_endpoint},
                                       {"registration", metadata.registration_endpoint}}) {
    // The registration endpoint is optional and is skipped when absent. The other two are always
    // checked, including the issuer-derived fallbacks.
    if (!endpoint) continue;
    if (auto refused = insecure_endpoint(what, *endpoint)) return std::unexpected(other(*refused));
  }

  // Port 0 lets the system choose a free port. The redirect URI must exist before `client_id`,
  // because a new registration lists it among `redirect_uris`.
  auto listener = oauth::Loopback::bind("127.0.0.1", 0, "/callback");
  if (!listener) return std::unexpected(other("no loopback port available: " + listener.error()));
  auto redirect = listener->redirect_uri();
  if (!redirect) return std::unexpected(std::move(redirect.error()));

  auto client = flow.client_id(metadata, *redirect);
  if (!client) return std::unexpected(std::move(client.error()));
  // The same resource value is sent in both the authorization request and the code exchange.
  const std::string resource = protected_metadata->resource.value_or(url_);
  const auto pkce = oauth::Pkce::generate();
  // The random state goes to the browser and is handed to `await_code`, which compares it with the
  // one returned in the callback.
  const std::string state = oauth::random_token(16);

  oauth::Form params{{"response_type", "code"},   {"client_id", *client},          {"redirect_uri", *redirect},
                     {"state", state},            {"code_challenge", pkce.challenge},
                     {"code_challenge_method", "S256"}, {"resource", resource}};
  // Scopes come only from the protected-resource document. The authorization server's own
  // `scopes_supported` is not consulted here.
  if (!protected_metadata->scopes_supported.empty()) {
    params.emplace_back("scope", joined(protected_metadata->scopes_supported, " "));
  }
  auto address = authorization_address(metadata.authorization_endpoint, params);
  if (!address) return std::unexpected(std::move(address.error()));

  ui.open_browser(*address);
  ui.notice(fmt::format("waiting for the browser to authorize `{}`", name_));
  // Blocks until the browser returns to the loopback listener, `browser_wait_` elapses on
  // `http_.clock`, or the cancel token fires.
  auto code = listener->await_code(state, browser_wait_, http_.clock, cancel);
  if (!code) return std::unexpected(std::move(code.error()));

  auto tokens = token_request(metadata.token_endpoint,
                              {{"grant_type", "authorization_code"},
                               {"code", *code},
                               {"redirect_uri", *redirect},
                               {"client_id", *client},
                               {"code_verifier", pkce.verifier},
                               {"resource", resource}},
                              cancel);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // Records which issuer minted these tokens and clears any account id the token response may have
  // carried.
  tokens->issuer = issuer;
  tokens->account_id.reset();

  {
    // The inner block limits the mutation's lifetime to the save, before the cache and
    // registration are updated.
    auto mutation = documents_.begin_account(store_name_, std::nullopt);
    if (!mutation) return std::unexpected(other(mutation.error().message()));
    auto saved = mutation->save(credentials::AuthFile::from_tokens(credentials::AuthMode::oidc, *tokens));
    if (!saved) return std::unexpected(other(saved.error().message()));
  }
  cache(*tokens);
  // The stored registration always takes this sign-in's endpoints, even when the client id was
  // reused. This replaces a remembered authorize endpoint with the current one.
  return remember(Registration{*client, metadata.authorization_endpoint, metadata.token_endpoint,
                               metadata.registration_endpoint});
}

}  // namespace vesk::mcp::auth
