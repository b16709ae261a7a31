/*
 * Keeps the sign-in credentials of remote MCP servers: a token document per server, kept through
 * the documents_ store, and a shared clients.json of OAuth client registrations keyed by server
 * URL. ServerAuth answers bearer requests from an in-memory cache, then from the stored document.
 * Once a token is within a minute of expiry, it renews it with a refresh-token grant against the
 * remembered token endpoint, holding the account's lock from re-read to save. Free helpers derive
 * store names and well-known metadata URLs, read resource_metadata hints, and check resource
 * coverage and endpoint security. StoredBearer adapts ServerAuth to BearerSource, logging each
 * failure and sending no token.
 */
#include "mcp/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <nlohmann/json.hpp>

#include "credentials/vendor_lock.hpp"
#include "http-client/http_status_text.hpp"
#include "http-client/http_url.hpp"
#include "support/ascii.hpp"
#include "support/atomic_file.hpp"
#include "support/clock.hpp"
#include "support/fd_io.hpp"
#include "support/json_reader.hpp"
#include "support/logging.hpp"
#include "support/sha256.hpp"
#include "support/unique_fd.hpp"

namespace vesk::mcp::auth {

namespace json = support::json;
using credentials::AuthTokens;

// The catch-all AuthError; a token endpoint's refusal is reported as AuthError::Rejected instead.
AuthError other(std::string message) { return AuthError{AuthError::Other{std::move(message)}}; }

namespace {

// clients.json is ours and small; anything larger is not a file we wrote.
constexpr std::size_t kMaxClientsFile = 1 << 20;
// The clients.json lock shares the token documents' lock files; no store
// name can be "clients" (they all end in a dash and hex digits).
constexpr std::string_view kClientsLock = "clients";

AuthError store_error(const credentials::AuthFileError& error) { return other(error.message()); }

// Turns an errno value into its text through the generic category.
std::string sys_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// The origin and path of a server or resource address; none for one a
// sign-in refuses (credentials or white space in it, not http(s)).
std::optional<http_client::HttpUrlParts> split_url(std::string_view text) { return oauth::sign_in_url(text); }

// Reads clients.json without following a link or blocking on a FIFO in its
// place; none when it does not exist.
std::expected<std::optional<std::string>, int> read_clients_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO in the file's place from
  // blocking the open.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // A missing file is no error: there are simply no registrations yet.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // Anything but a regular file, such as a directory, FIFO or device, is refused as EINVAL.
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // The size is checked before reading, and the same limit is also passed to read_to_end.
  if (static_cast<std::size_t>(st.st_size) > kMaxClientsFile) return std::unexpected(EFBIG);
  return support::read_to_end(fd.get(), kMaxClientsFile);
}

}  // namespace

// client_id and both endpoints must be present; a registration without registration_endpoint still
// reads.
json::Read<void> read_json(const json::Node& node, Registration& out) {
  return json::read_record(node, {.expecting = "struct Registration"},
                           {json::required("client_id", out.client_id),
                            json::required("authorization_endpoint", out.authorization_endpoint),
                            json::required("token_endpoint", out.token_endpoint),
                            json::optional("registration_endpoint", out.registration_endpoint)});
}

AuthHome AuthHome::of(const paths::AbsPath& home) {
  // Both pieces are fixed relative names, so the joins cannot fail.
  auto dir = home.join("mcp").value();
  auto clients = dir.join("clients.json").value();
  return AuthHome{std::move(dir), std::move(clients)};
}

std::string render_registrations(const Registrations& registrations) {
  // ordered_json keeps members in insertion order, so each entry lists client_id first and the
  // entries follow the order Registrations iterates in.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [url, r] : registrations) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["client_id"] = r.client_id;
    entry["authorization_endpoint"] = r.authorization_endpoint;
    entry["token_endpoint"] = r.token_endpoint;
    if (r.registration_endpoint) entry["registration_endpoint"] = *r.registration_endpoint;
    out[url] = std::move(entry);
  }
  // Indented by two, with a trailing newline. registration_endpoint is written only when set,
  // matching the optional member read_json accepts.
  return out.dump(2) + "\n";
}

std::expected<Registrations, std::string> parse_registrations(std::string_view text) {
  auto read = json::read_text<Registrations>(text);
  if (!read) return std::unexpected(read.error().to_string());
  return std::move(*read);
}

// Letters and digits are lower-cased and kept, and every other character becomes one '-'. "My
// Tools!" gives "my-tools-", so the store name is "my-tools--" followed by the first 16 hex digits
// of the URL's SHA-256.
std::string store_name(std::string_view server_name, std::string_view url) {
  std::string slug;
  for (char ch : server_name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // a UTF-8 continuation: its character was counted at its lead byte
    const char lower = support::ascii::lower(ch);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      slug += lower;
    } else {
      slug += '-';
    }
  }
  // An empty slug, or one starting with '-', gets an 's' in front, so a store name never starts
  // with a dash; "-x" becomes "s--x-<hash>".
  if (slug.empty() || slug.front() == '-') slug.insert(slug.begin(), 's');
  // The URL hash keeps two servers of the same name but different addresses in separate documents.
  return slug + "-" + support::sha256_hex(url).substr(0, 16);
}

std::vector<std::string> well_known(std::string_view url, std::string_view suffix) {
  auto parts = split_url(url);
  if (!parts) return {};
  std::string path = parts->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::vector<std::string> out;
  if (!path.empty()) out.push_back(fmt::format("{}/.well-known/{}{}", parts->origin, suffix, path));
  out.push_back(fmt::format("{}/.well-known/{}", parts->origin, suffix));
  return out;
}

std::optional<std::string> resource_metadata_hint(std::string_view header) {
  constexpr std::string_view key = "resource_metadata=";
  const auto at = header.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = header.substr(at + key.size());
  std::string_view value;
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    value = rest.substr(0, rest.find('"'));
  } else {
    value = rest.substr(0, rest.find(','));
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  }
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// error_description is preferred over error. A body that is not an object, or that holds neither
// as a string, gets a fixed phrase.
std::string describe(const json::Node& value) {
  if (value.is_object()) {
    if (const auto* d = value.find("error_description"); d && d->is_string()) return d->as_string();
    if (const auto* e = value.find("error"); e && e->is_string()) return e->as_string();
  }
  return "no reason given";
}

bool resource_covers(std::string_view resource, std::string_view url) {
  if (resource == url) return true;
  if (resource.find_first_of("?#") != std::string_view::npos) return false;
  auto mine = split_url(url);
  auto theirs = split_url(resource);
  if (!mine || !theirs || mine->origin != theirs->origin) return false;
  std::string_view prefix = theirs->path;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  const std::string_view path = mine->path;
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Returns the refusal text, or none when the URL is https, or http to a loopback host. A URL that
// sign_in_url rejects is refused as well.
std::optional<std::string> insecure_endpoint(std::string_view what, std::string_view url) {
  auto parsed = oauth::sign_in_url(url);
  if (parsed && (parsed->scheme == "https" || oauth::is_loopback_host(parsed->host))) return std::nullopt;
  return fmt::format("refusing the {} endpoint {}: credentials go only over https (or http to this machine)", what,
                     oauth::terminal_safe(url));
}

// ---- ServerAuth ---------------------------------------------------------------------------

ServerAuth::ServerAuth(AuthHome home, std::string name, std::string url, oauth::HttpContext http, Options options)
    : documents_(home.dir, options.lock_timing),
      clients_(std::move(home.clients)),
      url_(std::move(url)),
      name_(std::move(name)),
      store_name_(store_name(name_, url_)),
      http_(std::move(http)),
      browser_wait_(options.browser_wait) {}

// Fills in what Options leaves out: the system clock and a fresh HTTP client. Only building that
// client can fail.
std::expected<std::shared_ptr<ServerAuth>, AuthError> ServerAuth::create(AuthHome home, std::string name,
                                                                       std::string url, Options options) {
  oauth::HttpContext http{options.client, options.clock};
  if (!http.clock) http.clock = std::make_shared<support::SystemClock>();
  if (!http.client) {
    auto client = http_client::HttpClient::create();
    if (!client) return std::unexpected(other("could not build an HTTP client: " + client.error().message));
    http.client = std::move(*client);
  }
  return std::shared_ptr<ServerAuth>(
      new ServerAuth(std::move(home), std::move(name), std::move(url), std::move(http), std::move(options)));
}

std::int64_t ServerAuth::now() const { return oauth::epoch_seconds(*http_.clock); }

// Tokens without expires_at never go stale. Otherwise a token counts as stale a minute early: with
// expires_at at now()+60 it is stale, at now()+61 it is not.
bool ServerAuth::stale(const AuthTokens& tokens) const {
  return tokens.expires_at && *tokens.expires_at <= now() + 60;
}

void ServerAuth::cache(AuthTokens tokens) {
  // cached_ is touched by bearer, refresh and logout, so every access goes through cache_mu_.
  std::lock_guard lock(cache_mu_);
  cached_ = std::move(tokens);
}

std::optional<std::string> ServerAuth::fresh_cached() const {
  std::lock_guard lock(cache_mu_);
  if (!cached_ || stale(*cached_)) return std::nullopt;
  return cached_->access_token;
}

// Reads the document afresh rather than the cache; none when there is no account.
std::expected<std::optional<AuthTokens>, AuthError> ServerAuth::stored() const {
  auto account = documents_.load_account(store_name_, std::nullopt);
  if (!account) return std::unexpected(store_error(account.error()));
  if (!*account) return std::nullopt;
  return (*account)->tokens;
}

std::expected<bool, AuthError> ServerAuth::has_credential() const {
  auto tokens = stored();
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return tokens->has_value();
}

// Checks the cache, then the stored document, then renews. A fresh cached token costs no file
// read, and only a stale stored one reaches refresh and its lock.
std::expected<std::optional<std::string>, AuthError> ServerAuth::bearer(const support::CancelToken& cancel) {
  if (auto token = fresh_cached()) return token;
  auto tokens = stored();
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (!*tokens) return std::nullopt;
  if (stale(**tokens)) return refresh(cancel);
  std::string access = (*tokens)->access_token;
  // The stored tokens become the cache, so later calls are served from memory until they go stale.
  cache(std::move(**tokens));
  return access;
}

std::expected<std::optional<std::string>, AuthError> ServerAuth::refresh(const support::CancelToken& cancel) {
  // The mutation holds the account's lock while it lives, covering the re-read, the token request
  // and the save below.
  auto mutation = documents_.begin_account(store_name_, std::nullopt);
  if (!mutation) return std::unexpected(store_error(mutation.error()));
  // Decided again under the lock: another thread or process may have renewed
  // the tokens while this one waited, and then they are simply adopted.
  auto account = documents_.load_account(store_name_, std::nullopt);
  if (!account) return std::unexpected(store_error(account.error()));
  // No account, or no tokens: there is nothing to renew, so the result is no token rather than an
  // error.
  if (!*account || !(*account)->tokens) return std::nullopt;
  AuthTokens current = *(*account)->tokens;
  if (!stale(current)) {
    std::string access = current.access_token;
    cache(std::move(current));
    return access;
  }
  // Without a refresh token, or a remembered registration for this URL, no renewal is possible and
  // no token is given.
  if (!current.refresh_token) return std::nullopt;
  auto remembered = registration();
  if (!remembered) return std::unexpected(std::move(remembered.error()));
  if (!*remembered) return std::nullopt;
  // The resource parameter is this server's URL, naming what the renewed token is for.
  auto renewed = token_request((*remembered)->token_endpoint,
                               {{"grant_type", "refresh_token"},
                                {"refresh_token", *current.refresh_token},
                                {"client_id", (*remembered)->client_id},
                                {"resource", url_}},
                               cancel);
  if (!renewed) return std::unexpected(std::move(renewed.error()));
  AuthTokens merged;
  merged.access_token = std::move(renewed->access_token);
  merged.expires_at = renewed->expires_at;
  // A response without a refresh token keeps the old one, and the issuer always carries over from
  // the stored tokens.
  merged.refresh_token = renewed->refresh_token ? std::move(renewed->refresh_token) : current.refresh_token;
  merged.issuer = current.issuer;
  // Saved before caching: if the save fails, the renewed token is neither cached nor returned.
  if (auto saved = mutation->save(credentials::AuthFile::from_tokens(credentials::AuthMode::oidc, merged)); !saved) {
    return std::unexpected(store_error(saved.error()));
  }
  std::string access = merged.access_token;
  cache(std::move(merged));
  return access;
}

// The cache is cleared, under its own lock, before the document is removed. The result says
// whether there was a document to remove.
std::expected<bool, AuthError> ServerAuth::logout() {
  {
    std::lock_guard lock(cache_mu_);
    cached_.reset();
  }
  auto removed = documents_.remove(store_name_);  // under the document's lock
  if (!removed) return std::unexpected(store_error(removed.error()));
  return *removed;
}

std::expected<Registrations, AuthError> ServerAuth::registrations() const {
  // A read without the clients lock; only remember takes that lock, around its read, change and
  // write.
  auto text = read_clients_file(clients_.str());
  if (!text) return std::unexpected(other(fmt::format("reading {}: {}", clients_.str(), sys_error(text.error()))));
  if (!*text) return Registrations{};
  auto parsed = parse_registrations(**text);
  if (!parsed) return std::unexpected(other(fmt::format("{} is not readable: {}", clients_.str(), parsed.error())));
  return std::move(*parsed);
}

std::expected<std::optional<Registration>, AuthError> ServerAuth::registration() const {
  auto all = registrations();
  if (!all) return std::unexpected(std::move(all.error()));
  // Registrations are keyed by the URL exactly as given, so another spelling of the same address
  // finds none.
  const auto it = all->find(url_);
  if (it == all->end()) return std::nullopt;
  return it->second;
}

std::expected<void, AuthError> ServerAuth::remember(const Registration& registration) const {
  // The lock spans the read, the insert and the write, so two servers remembered at once both keep
  // their entries; without it, one write could drop the other's.
  auto lock = credentials::lock_vendor(documents_.dir(), kClientsLock);
  if (!lock) return std::unexpected(store_error(lock.error()));
  auto all = registrations();
  if (!all) return std::unexpected(std::move(all.error()));
  (*all)[url_] = registration;
  // Client ids are not secrets, but the file tells which servers this person
  // uses: private like the token documents, and never half written.
  auto written = support::write_atomically(clients_.str(), render_registrations(*all), {.mode = 0600});
  if (!written) {
    return std::unexpected(other(fmt::format("writing {}: {}", clients_.str(), written.error().code.message())));
  }
  return {};
}

std::expected<AuthTokens, AuthError> ServerAuth::token_request(const std::string& endpoint, const oauth::Form& form,
                                                              const support::CancelToken& cancel) const {
  // The endpoint is checked before any request, so a form carrying a refresh token never goes over
  // plain http to another machine.
  if (auto refused = insecure_endpoint("token", endpoint)) return std::unexpected(other(*refused));
  http_client::HttpRequest request{
      "POST", endpoint, {{"content-type", "application/x-www-form-urlencoded"}}, oauth::form_encode(form)};
  // The answer's size is bounded by kRequestLimit; an oversized answer comes back as too_large.
  auto answer = oauth::fetch(http_, std::move(request), kRequestLimit, cancel);
  if (!answer) {
    const auto& [failure, text] = answer.error();
    switch (failure) {
      case oauth::AnswerFailure::unreachable:
        return std::unexpected(other("the token endpoint is unreachable: " + text));
      case oauth::AnswerFailure::truncated:
        return std::unexpected(other("the token endpoint answered unusably: " + text));
      case oauth::AnswerFailure::too_large:
        return std::unexpected(other("the token endpoint answered unusably: more than 1 MiB"));
    }
  }
  // The body is parsed before the status is checked, so a refusal can quote the server's reason. A
  // body that is not JSON is unusable whatever its status.
  auto body = json::parse(answer->body);
  if (!body) return std::unexpected(other("the token endpoint answered unusably: " + body.error().to_string()));
  // Any status outside 200–299 is a Rejected error, which callers can tell apart from the Other
  // failures above.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(AuthError{AuthError::Rejected{fmt::format("the token endpoint refused ({}): {}",
                                                                     http_client::http_status_text(answer->status),
                                                                     oauth::terminal_safe(describe(*body)))}});
  }
  auto grant = oauth::read_grant(*body, oauth::GrantMembers::drop_unusable);
  if (!grant) return std::unexpected(other("the token response carried no access token"));
  // The expiry is computed against now(), from the injected clock, so a test's clock controls when
  // the tokens go stale.
  return std::move(*grant).into_tokens(std::nullopt, std::nullopt, std::nullopt, now());
}

namespace {

// Created once, on first use, and shared by every StoredBearer.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = support::logging::logger("vesk_mcp::auth");
  return logger;
}

// The transports only ask for a token and cannot act on a failure, so it is
// told here; the server's 401 then asks the person to sign in again.
class StoredBearer final : public mcp::BearerSource {
 public:
  explicit StoredBearer(std::shared_ptr<ServerAuth> auth) : auth_(std::move(auth)) {}
  std::optional<std::string> bearer(const support::CancelToken& cancel) override {
    return logged("reading", auth_->bearer(cancel));
  }
  std::optional<std::string> refresh(const support::CancelToken& cancel) override {
    return logged("renewing", auth_->refresh(cancel));
  }

 private:
  std::optional<std::string> logged(std::string_view doing,
                                    std::expected<std::optional<std::string>, AuthError> token) const {
    // BearerSource cannot fail, so an AuthError is logged here and becomes no token.
    if (token) return std::move(*token);
    log()->warn("{} the sign-in of `{}` failed; sending without a token: {}", doing, auth_->name(),
                token.error().message());
    return std::nullopt;
  }

  std::shared_ptr<ServerAuth> auth_;
};

}  // namespace

std::shared_ptr<mcp::BearerSource> bearer_source(std::shared_ptr<ServerAuth> auth) {
  return std::make_shared<StoredBearer>(std::move(auth));
}

// Each lookup builds a new ServerAuth with default options, so lookups of the same server share no
// cache. A failed create gives no source.
BearerLookup stored_credentials(AuthHome home) {
  return [home = std::move(home)](std::string_view server, std::string_view url) -> std::shared_ptr<mcp::BearerSource> {
    auto auth = ServerAuth::create(home, std::string(server), std::string(url));
    if (!auth) return nullptr;
    return bearer_source(std::move(*auth));
  };
}

}  // namespace vesk::mcp::auth
