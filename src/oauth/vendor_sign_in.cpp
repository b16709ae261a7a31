/*
 * Implements VendorSignIn, the provider that picks a vendor credential, renews it and signs people
 * in. credential() looks in order at refreshed tokens not yet written, the selected account in the
 * cached document, and the vendor tool's own login; stored_api_key() serves when none holds
 * anything. headers() renews stale tokens through refresh_once, which lets one attempt run at a
 * time and hands its outcome to callers that waited. perform_refresh keeps tokens whose write
 * failed in unsaved_, and write_unsaved stores them at the next headers() call. login() adopts the
 * tool's login first, then tries the browser with a loopback listener and falls back to the
 * device-code flow.
 */
#include "oauth/vendor_sign_in.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "oauth/device_flow.hpp"
#include "oauth/form.hpp"
#include "oauth/loopback.hpp"
#include "support/logging.hpp"
#include "support/sha256.hpp"
#include "support/uuid.hpp"

namespace vesk::oauth {

using auth_api::AuthError;
using auth_api::AuthHeaders;
using credentials::AuthFile;
using credentials::AuthMode;
using credentials::AuthTokens;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = support::logging::logger("vesk_oauth::sign_in");
  return logger;
}

// Turns a document error into the Store variant of AuthError, the form every public method
// returns.
AuthError store_error(const credentials::AuthFileError& error) {
  return AuthError{AuthError::Store{credentials::to_store_error(error)}};
}

// An account counts only if it holds tokens or an API key; an empty entry is passed over.
bool holds_something(const AuthFile& file) { return file.tokens || file.api_key; }

// The account name that picks the stored API key over the vendor's accounts.
constexpr std::string_view kApiKeyAccount = "apikey";

}  // namespace

// The zero byte keeps label and secret apart, so ("ab", "c") and ("a", "bc") hash differently.
std::string stable_id(std::string_view label, std::string_view secret) {
  std::string input(label);
  input += '\0';
  input += secret;
  const auto digest = support::sha256(input);
  support::Uuid id;
  // Takes as many leading digest bytes as the id holds.
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  // Puts 5 in the version nibble and 10 in the variant bits, as a version-5 UUID has.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x50);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id.to_string();
}

// delay_ falls back to the HTTP clock, so device-code polls pause on the same clock unless a
// separate one is given.
VendorSignIn::VendorSignIn(Parts parts)
    : table_(std::move(parts.table)),
      settings_(std::move(parts.settings)),
      store_(std::move(parts.store)),
      documents_(std::move(parts.home)),
      importer_(std::move(parts.importer)),
      http_(std::move(parts.http)),
      delay_(parts.delay ? std::move(parts.delay) : http_.clock) {}

// ---- the credential in use --------------------------------------------------------

std::optional<AuthFile> VendorSignIn::imported() const {
  // A failed import is logged and treated as no login, so a broken tool file never blocks the
  // other sources.
  auto found = importer_.import(table_.id);
  if (!found) {
    log()->warn("{} auth={} err={}", table_.import_warning, table_.id, found.error().message());
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  // Takes the selected account from the imported document, or its default when none is selected.
  auto account = (*found)->document.resolve(selected_);
  if (!account) return std::nullopt;
  return std::move(account->second);
}

std::optional<AuthFile> VendorSignIn::unsaved() const {
  // Returns a copy under the lock, because perform_refresh and write_unsaved replace unsaved_ from
  // other threads.
  std::lock_guard lock(unsaved_mu_);
  if (!unsaved_) return std::nullopt;
  return unsaved_->second;
}

std::expected<std::optional<AuthFile>, AuthError> VendorSignIn::credential() const {
  // Tokens waiting to be written are the newest, so they come before the document, whose copy may
  // hold a spent refresh token.
  if (auto pending = unsaved()) return pending;
  auto document = cached_.read(documents_, table_.id);
  if (!document) return std::unexpected(store_error(document.error()));
  if (*document) {
    // A resolved account holding neither tokens nor a key falls through to the imported login.
    if (auto found = (*document)->resolve(selected_); found && holds_something(found->second)) {
      return std::move(found->second);
    }
  }
  return imported();
}

std::expected<std::optional<std::string>, AuthError> VendorSignIn::stored_api_key() const {
  // Another named account is selected, so the key is not used for it.
  if (selected_ && *selected_ != kApiKeyAccount) return std::nullopt;
  auto name = credentials::CredentialRef::make(table_.api_key_name);
  // An api_key_name that makes no valid reference means no key, not an error.
  if (!name) return std::nullopt;
  auto key = store_->load(*name);
  if (!key) return std::unexpected(AuthError{AuthError::Store{key.error()}});
  return std::move(*key);
}

// A plain answer by contract, so the errors behind a "no" are logged: a
// damaged document must not pass for a person who never signed in.
bool VendorSignIn::has_usable_credential() const {
  auto found = credential();
  if (found && *found) return true;
  // A read error is logged, not returned, and the API key is still tried.
  if (!found) log()->warn("could not read the stored sign-in auth={} err={}", table_.id, found.error().message());
  auto key = stored_api_key();
  if (!key) {
    log()->warn("could not read the stored API key auth={} err={}", table_.id, key.error().message());
    return false;
  }
  return key->has_value();
}

// Fills provider always. The rest follows the first source that holds something; with none, or on
// a read error, only provider is set.
auth_api::CredentialSnapshot VendorSignIn::snapshot() const {
  auth_api::CredentialSnapshot shot;
  shot.provider = table_.id;
  auto found = credential();
  if (found && *found && (*found)->tokens) {
    const AuthTokens& tokens = *(*found)->tokens;
    const auto claims = read_claims(tokens.access_token);
    shot.source = std::string(credentials::auth_mode_name((*found)->auth_mode));
    // Account precedence is the sub claim, then the stored account_id, then a hash of the token,
    // so the snapshot never carries the token itself.
    if (claims && claims->sub) {
      shot.account = claims->sub;
    } else if (tokens.account_id) {
      shot.account = tokens.account_id;
    } else {
      shot.account = stable_id(table_.access_token_label, tokens.access_token);
    }
    if (claims) shot.organization = claims->org_id;
    shot.expires_at = expires_at(tokens);
    return shot;
  }
  if (found && *found && (*found)->api_key) {
    shot.source = std::string(credentials::auth_mode_name((*found)->auth_mode));
    shot.account = stable_id(table_.api_key_label, *(*found)->api_key);
    return shot;
  }
  // No account holds anything, so the key from the credential store is reported with source "env".
  auto key = stored_api_key();
  if (!key || !*key) return shot;
  shot.source = "env";
  shot.account = stable_id(table_.api_key_label, **key);
  return shot;
}

// ---- headers and refresh ------------------------------------------------------------

std::expected<AuthHeaders, AuthError> VendorSignIn::headers(support::CancelToken cancel) const {
  // Tries first to store tokens left unwritten by an earlier refresh.
  write_unsaved();
  auto found = credential();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || !holds_something(**found)) {
    auto key = stored_api_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(AuthError{AuthError::NotConfigured{table_.id}});
    return AuthHeaders::bearer(**key);
  }
  // holds_something passed and there are no tokens, so the account holds an API key.
  if (!(*found)->tokens) return AuthHeaders::bearer(*(*found)->api_key);
  if (!is_stale(*(*found)->tokens, settings_.stale_skew.count(), now())) {
    return table_.token_headers((*found)->tokens->access_token);
  }
  // Not forced: if a waiting caller finds the tokens already fresh, perform_refresh returns
  // without a request.
  if (auto renewed = refresh_once(false, cancel); !renewed) {
    return std::unexpected(AuthError{AuthError::RefreshFailed{table_.expired_prefix + renewed.error().message()}});
  }
  // Reads again, because the refresh wrote either to the document or to unsaved_, and credential()
  // covers both.
  auto again = credential();
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again || !(*again)->tokens) {
    return std::unexpected(AuthError{AuthError::RefreshFailed{"the refreshed credential vanished"}});
  }
  return table_.token_headers((*again)->tokens->access_token);
}

bool VendorSignIn::refresh_after_unauthorized(support::CancelToken cancel) const {
  return refresh_once(true, cancel).has_value();
}

// seen is read before the lock. Example: A and B both read 0; A runs and sets the generation to 1;
// B then gets the lock, sees 1 and takes A's result without a second request.
std::expected<void, AuthError> VendorSignIn::refresh_once(bool force, const support::CancelToken& cancel) const {
  const std::uint64_t seen = refresh_generation_.load();
  std::lock_guard lock(refresh_mu_);
  if (generation_ != seen) {
    // An attempt finished while we waited: its outcome is ours.
    if (!last_error_) return {};
    return std::unexpected(AuthError{AuthError::RefreshFailed{*last_error_}});
  }
  auto attempt = perform_refresh(force, cancel);
  // The error text is kept in last_error_ so that waiting callers can report the same failure.
  if (!attempt) log()->warn("{} auth={} error={}", table_.refresh_warning, table_.id, attempt.error().message());
  ++generation_;
  last_error_ = attempt ? std::nullopt : std::optional(attempt.error().message());
  // Published only after last_error_ is set, so a caller that later sees the new generation finds
  // its outcome in place.
  refresh_generation_.store(generation_);
  if (!attempt) return std::unexpected(AuthError{AuthError::RefreshFailed{*last_error_}});
  return {};
}

std::expected<void, AuthError> VendorSignIn::perform_refresh(bool force, const support::CancelToken& cancel) const {
  // Opened before the account is read; its save writes the renewed tokens further down.
  auto mutation = documents_.begin_account(table_.id, selected_);
  if (!mutation) return std::unexpected(store_error(mutation.error()));
  // Unwritten tokens come first: their refresh token may be the only one still valid.
  std::optional<AuthFile> account = unsaved();
  // The account's own name, so that tokens kept after a failed write go back
  // where they came from.
  std::optional<std::string> name = selected_;
  if (!account) {
    auto document = documents_.document(table_.id);
    if (!document) return std::unexpected(store_error(document.error()));
    if (*document) {
      if (auto found = (*document)->resolve(selected_)) {
        name = found->first;
        account = std::move(found->second);
      }
    }
  } else {
    // Takes the name those unwritten tokens belong to, so a later write goes back to the same
    // account.
    std::lock_guard lock(unsaved_mu_);
    if (unsaved_) name = unsaved_->first;
  }
  // Falls back to the imported login when the document has no usable account.
  if (!account || !holds_something(*account)) account = imported();
  if (!account) return std::unexpected(AuthError{AuthError::NotConfigured{table_.id}});
  if (!account->tokens) {
    // The table decides whether a key-only credential reads as not configured or as a refresh
    // failure.
    if (table_.unrefreshable_is_not_configured) return std::unexpected(AuthError{AuthError::NotConfigured{table_.id}});
    return std::unexpected(AuthError{AuthError::RefreshFailed{"the credential is not refreshable"}});
  }
  const AuthTokens& tokens = *account->tokens;
  // Only a forced refresh, after a 401, renews tokens that still look fresh.
  if (!force && !is_stale(tokens, settings_.stale_skew.count(), now())) return {};
  if (!tokens.refresh_token) {
    return std::unexpected(AuthError{AuthError::RefreshFailed{"the stored credential has no refresh token"}});
  }
  // A stored issuer wins over the configured one, for both the endpoint and the new tokens.
  const std::string issuer = tokens.issuer.value_or(settings_.issuer);
  const std::string endpoint = table_.token_endpoint(tokens.issuer, cancel);
  auto [body, content_type] = table_.refresh_body(tokens);
  auto answer = terminal(post_token(http_, endpoint, std::move(body), content_type, cancel));
  if (!answer) return std::unexpected(std::move(answer.error()));

  // Passing the old refresh token keeps it when the answer brings none; the expiry is counted from
  // now.
  AuthTokens renewed = std::move(*answer).into_tokens(tokens.refresh_token, tokens.account_id, issuer, now());
  // refreshed_mode, when set, replaces the account's own mode.
  const AuthFile file = AuthFile::from_tokens(table_.refreshed_mode.value_or(account->auth_mode), std::move(renewed));
  if (auto saved = mutation->save(file); !saved) {
    // The issuer may have rotated the refresh token: the old one is spent, so
    // the new set must outlive this failure. Keep it and write it later.
    const auto where = documents_.path(table_.id);
    const std::string path = where ? where->str() : table_.id;
    log()->warn("could not store the refreshed {} tokens in {}; keeping them for this session and retrying: {}",
                table_.id, path, saved.error().message());
    std::lock_guard lock(unsaved_mu_);
    // Replaces any earlier pending set; success is returned because the session can go on with
    // these tokens.
    unsaved_.emplace(name, file);
    return {};
  }
  std::lock_guard lock(unsaved_mu_);
  // Written: any earlier pending set is now older than the document, so it is dropped.
  unsaved_.reset();
  return {};
}

void VendorSignIn::write_unsaved() const {
  // Copies under unsaved_mu_ and releases it before taking refresh_mu_. perform_refresh takes
  // unsaved_mu_ while it holds refresh_mu_, so the two locks are always taken in that order.
  std::optional<std::pair<std::optional<std::string>, AuthFile>> pending;
  {
    std::lock_guard lock(unsaved_mu_);
    pending = unsaved_;
  }
  if (!pending) return;
  std::lock_guard refresh(refresh_mu_);  // not beside a refresh that may replace them
  // On failure the tokens simply stay pending for the next call.
  if (auto saved = documents_.save_account(table_.id, pending->first, pending->second); !saved) return;
  std::lock_guard lock(unsaved_mu_);
  // Cleared only if still the set that was written; a newer set stored meanwhile stays.
  if (unsaved_ && unsaved_->second == pending->second) unsaved_.reset();
}

// ---- sign-in and sign-out --------------------------------------------------------------

std::expected<void, AuthError> VendorSignIn::store_sign_in(AuthMode mode, AuthTokens tokens) const {
  const auto claims = read_claims(tokens.access_token);
  // The account is named by email, then sub, then account_id, then "default".
  std::string name = "default";
  if (claims && claims->email) {
    name = *claims->email;
  } else if (claims && claims->sub) {
    name = *claims->sub;
  } else if (tokens.account_id) {
    name = *tokens.account_id;
  }
  if (auto saved = documents_.save_account(table_.id, name, AuthFile::from_tokens(mode, std::move(tokens))); !saved) {
    return std::unexpected(store_error(saved.error()));
  }
  if (auto active = documents_.set_active(table_.id, name); !active) return std::unexpected(store_error(active.error()));
  std::lock_guard lock(unsaved_mu_);
  // Drops tokens of an earlier account, so a later write_unsaved cannot put them back over this
  // sign-in.
  unsaved_.reset();
  return {};
}

std::expected<AuthTokens, AuthError> VendorSignIn::browser_sign_in(auth_api::LoginUi& ui,
                                                                  const support::CancelToken& cancel,
                                                                  bool& fell_back) const {
  // On failure fell_back is set and the error returned is only a placeholder; login() checks the
  // flag and ignores the error.
  auto listener = Loopback::bind("127.0.0.1", table_.port, table_.callback_path);
  if (!listener) {
    log()->warn("no loopback port available; falling back to the device code flow auth={} err={}", table_.id,
                listener.error());
    fell_back = true;
    return std::unexpected(AuthError{AuthError::Other{""}});
  }
  auto port = listener->port();
  if (!port) return std::unexpected(std::move(port.error()));
  const std::string redirect = table_.redirect_uri(*port);
  // The verifier is sent to the token endpoint with the code. state is handed to await_code with
  // the wait limit and the clock.
  const Pkce pkce = Pkce::generate();
  const std::string state = random_token(16);
  auto url = table_.authorize_url(redirect, pkce, state, cancel);
  if (!url) return std::unexpected(std::move(url.error()));
  ui.open_browser(*url);
  ui.notice("waiting for the browser to complete sign-in");
  auto code = listener->await_code(state, settings_.browser_wait, http_.clock, cancel);
  if (!code) return std::unexpected(std::move(code.error()));
  const Form form{{"grant_type", "authorization_code"},
                  {"code", *code},
                  {"redirect_uri", redirect},
                  {"client_id", settings_.client_id},
                  {"code_verifier", pkce.verifier}};
  const std::string endpoint = table_.token_endpoint(std::nullopt, cancel);
  auto answer = terminal(post_token(http_, endpoint, form_encode(form), "application/x-www-form-urlencoded", cancel));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The new tokens have no earlier refresh token or account id; the issuer is the configured one.
  return std::move(*answer).into_tokens(std::nullopt, std::nullopt, settings_.issuer, now());
}

std::expected<void, AuthError> VendorSignIn::login(std::shared_ptr<auth_api::LoginUi> ui,
                                                   auth_api::LoginOptions options, support::CancelToken cancel) const {
  // Looks at the default account only. Adoption happens just when it is missing or empty.
  auto stored = documents_.load_account(table_.id, std::nullopt);
  if (!stored) return std::unexpected(store_error(stored.error()));
  if (!*stored || !holds_something(**stored)) {
    auto found = importer_.import(table_.id);
    // An import error is logged, and the normal sign-in goes ahead.
    if (!found) {
      log()->warn("ignoring an existing CLI login auth={} err={}", table_.id, found.error().message());
    } else if (*found) {
      ui->notice(table_.adoption_notice);
      const auto& document = (*found)->document;
      // Copies every account of the tool's document and its active choice. The first failed write
      // stops the adoption.
      for (const auto& [name, file] : document.accounts) {
        if (auto saved = documents_.save_account(table_.id, name, file); !saved) {
          return std::unexpected(store_error(saved.error()));
        }
      }
      if (document.active) {
        if (auto active = documents_.set_active(table_.id, *document.active); !active) {
          return std::unexpected(store_error(active.error()));
        }
      }
      return {};
    }
  }
  // Browser first unless the device code was asked for. Only a failed bind falls through; other
  // browser errors are returned.
  if (!options.device_code) {
    bool fell_back = false;
    auto tokens = browser_sign_in(*ui, cancel, fell_back);
    if (tokens) return store_sign_in(table_.browser_mode, std::move(*tokens));
    if (!fell_back) return std::unexpected(std::move(tokens.error()));
  }
  // The token endpoint is looked up lazily. The lambda holds cancel by reference, which stays
  // valid because the flow runs within this call.
  const DeviceFlow flow{table_.device_endpoint(cancel),
                        [this, &cancel] { return table_.token_endpoint(std::nullopt, cancel); },
                        settings_.client_id,
                        settings_.scope,
                        settings_.issuer,
                        settings_.slow_down_step};
  auto tokens = run_device_flow(flow, http_, *delay_, *ui, cancel);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return store_sign_in(table_.device_mode, std::move(*tokens));
}

std::expected<void, AuthError> VendorSignIn::logout() const {
  if (auto removed = documents_.remove(table_.id); !removed) return std::unexpected(store_error(removed.error()));
  // Clears pending tokens too; otherwise the next headers() would write them back after the
  // document was removed.
  std::lock_guard lock(unsaved_mu_);
  unsaved_.reset();
  return {};
}

}  // namespace vesk::oauth
