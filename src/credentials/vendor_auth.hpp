// Vendor sign-in documents: `<dir>/auth.<vendor>.json` holds any number of
// named accounts (token sets, API keys) and the name of the active one. Reads
// take no lock; every change runs under the vendor lock and replaces the whole
// file through the staged private writer, so a reader always sees a complete
// document. The codex and zozi sign-ins keep their accounts here.
//
//   VendorAuthStore store(home);
//   auto account = store.load_account("codex", std::nullopt);   // the active one
//   auto mutation = store.begin_account("codex", std::nullopt); // lock held...
//   mutation->save(AuthFile::from_tokens(AuthMode::chatgpt, tokens)); // ...until dropped
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "credentials/auth_file_error.hpp"
#include "credentials/vendor_lock.hpp"
#include "paths/abs_path.hpp"

namespace vesk::credentials {

enum class AuthMode : std::uint8_t { apikey, chatgpt, oidc, device_code };

// "apikey", "chatgpt", "oidc", "device-code".
std::string_view auth_mode_name(AuthMode mode);

struct AuthTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> account_id;
  std::optional<std::string> issuer;
  std::optional<std::int64_t> expires_at;  // seconds since the Unix epoch
  friend bool operator==(const AuthTokens&, const AuthTokens&) = default;
};

struct AuthFile {
  AuthMode auth_mode = AuthMode::apikey;
  std::optional<AuthTokens> tokens;
  std::optional<std::string> api_key;
  std::optional<std::chrono::system_clock::time_point> last_refresh;

  // Those tokens, no API key, last refreshed now.
  static AuthFile from_tokens(AuthMode mode, AuthTokens tokens);
  friend bool operator==(const AuthFile&, const AuthFile&) = default;
};

struct AuthDocument {
  static constexpr std::uint32_t kSchemaVersion = 2;

  std::uint32_t schema_version = kSchemaVersion;
  std::optional<std::string> active;  // may name an account that is not stored
  std::map<std::string, AuthFile> accounts;

  // One account "default", active.
  static AuthDocument single(AuthFile file);
  // Without blank access tokens (the whole token set goes) and blank API keys.
  AuthDocument normalized() &&;
  // With a name: exactly that account. Without: the active account when it is
  // stored, else the only account, else nothing.
  std::optional<std::pair<std::string, AuthFile>> resolve(const std::optional<std::string>& name) const;
  friend bool operator==(const AuthDocument&, const AuthDocument&) = default;
};

// The file's bytes as this build writes them (two-space indent, no final line break).
std::string render_document(const AuthDocument& document);
// The text of a document; `path` only names the file in errors.
std::expected<AuthDocument, AuthFileError> parse_document(std::string_view path, std::string_view text);

// Reads a credential file: nothing when it does not exist. It is opened
// without blocking (a FIFO or device put in its place neither hangs nor is
// read), checked on the open descriptor (a regular file, at most 1 MiB, no
// permission for the group or others) and read up to the limit.
std::expected<std::optional<std::string>, AuthFileError> read_private(const std::string& path);
inline constexpr std::size_t kMaxCredentialFile = 1 << 20;

class VendorAuthStore;

// A change of one account under the vendor lock; the lock goes with it.
class Mutation {
 public:
  std::expected<void, AuthFileError> save(const AuthFile& file) const;
  const std::optional<std::string>& account() const { return account_; }

 private:
  friend class VendorAuthStore;
  Mutation(const VendorAuthStore& store, std::string vendor, MutationLock lock, std::optional<std::string> account)
      : store_(&store), vendor_(std::move(vendor)), lock_(std::move(lock)), account_(std::move(account)) {}
  const VendorAuthStore* store_;
  std::string vendor_;
  MutationLock lock_;
  std::optional<std::string> account_;
};

class VendorAuthStore {
 public:
  explicit VendorAuthStore(paths::AbsPath dir, LockTiming timing = {}) : dir_(std::move(dir)), timing_(timing) {}

  const paths::AbsPath& dir() const { return dir_; }
  std::expected<paths::AbsPath, AuthFileError> path(std::string_view vendor) const;

  // Nothing when there is no file or it is blank.
  std::expected<std::optional<AuthDocument>, AuthFileError> document(std::string_view vendor) const;
  std::expected<std::optional<AuthFile>, AuthFileError> load_account(std::string_view vendor,
                                                                     const std::optional<std::string>& name) const;

  // Caller holds the lock. Without a name: the active account, else "default";
  // the account becomes active when none is.
  std::expected<void, AuthFileError> put_account(std::string_view vendor, const std::optional<std::string>& name,
                                                 const AuthFile& file) const;
  std::expected<void, AuthFileError> save_account(std::string_view vendor, const std::optional<std::string>& name,
                                                  const AuthFile& file) const;
  std::expected<void, AuthFileError> set_active(std::string_view vendor, const std::string& name) const;
  // True when a document was removed. The document is not read first.
  std::expected<bool, AuthFileError> remove(std::string_view vendor) const;
  std::expected<Mutation, AuthFileError> begin_account(std::string_view vendor,
                                                       std::optional<std::string> name) const;
  // Caller holds the lock.
  std::expected<void, AuthFileError> write_document(std::string_view vendor, const AuthDocument& document) const;

 private:
  paths::AbsPath dir_;
  LockTiming timing_;
};

// The last parse of one vendor's document, reused while the file holds the
// same bytes: every call still opens, checks and reads the file (so a change
// by any process is seen at once), but only a changed text is parsed again.
// For the request headers, which read the document before every model request.
class CachedDocument {
 public:
  std::expected<std::shared_ptr<const AuthDocument>, AuthFileError> read(const VendorAuthStore& store,
                                                                         std::string_view vendor) const;

 private:
  mutable std::mutex mu_;
  mutable std::string text_;
  mutable std::shared_ptr<const AuthDocument> document_;
};

}  // namespace vesk::credentials
