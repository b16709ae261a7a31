#include "credentials/vendor_auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "credentials/atomic.hpp"
#include "credentials/credential_store.hpp"
#include "home-layout/home_layout.hpp"
#include "support/fd_io.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/rfc3339.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace vesk::credentials {

namespace json = support::json;
using json::Read;

namespace {

constexpr std::array<std::string_view, 4> kModeNames{"apikey", "chatgpt", "oidc", "device-code"};

AuthFileError malformed(std::string_view path, std::string_view reason) {
  return AuthFileError{AuthFileError::Malformed{std::string(path), std::string(reason)}};
}

// ---- reading -------------------------------------------------------------------

Read<void> read_mode(const json::Node& node, AuthMode& out) {
  const json::Node* word = &node;
  // The externally tagged form of a unit value: {"chatgpt": null}.
  if (node.is_object() && node.size() == 1 && node[0].is_null()) {
    for (std::size_t i = 0; i < kModeNames.size(); ++i) {
      if (node.key(0) == kModeNames[i]) {
        out = static_cast<AuthMode>(i);
        return {};
      }
    }
    return std::unexpected(json::ReadError("unknown variant"));
  }
  auto index = json::read_word(*word, {.expecting = "an auth mode", .words = kModeNames});
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<AuthMode>(*index);
  return {};
}

Read<void> read_time(const json::Node& node, std::chrono::system_clock::time_point& out) {
  if (!node.is_string()) return std::unexpected(json::invalid_type(node, "a date-time"));
  auto parsed = support::parse_rfc3339(node.as_string());
  if (!parsed) return std::unexpected(json::ReadError(parsed.error().message));
  out = *parsed;
  return {};
}

struct OptionalTime {
  std::optional<std::chrono::system_clock::time_point>& target;
  Read<void> operator()(const json::Node& node) const {
    if (node.is_null()) {
      target.reset();
      return {};
    }
    return read_time(node, target.emplace());
  }
};

}  // namespace

Read<void> read_json(const json::Node& node, AuthTokens& out) {
  return json::read_record(node, {.expecting = "struct AuthTokens", .accept_array = true},
                           {json::required("access_token", out.access_token),
                            json::optional("refresh_token", out.refresh_token),
                            json::optional("account_id", out.account_id), json::optional("issuer", out.issuer),
                            json::optional("expires_at", out.expires_at)});
}

Read<void> read_json(const json::Node& node, AuthFile& out) {
  auto mode = [&out](const json::Node& n) { return read_mode(n, out.auth_mode); };
  OptionalTime time{out.last_refresh};
  return json::read_record(node, {.expecting = "struct AuthFile", .accept_array = true},
                           {json::required("auth_mode", mode), json::optional("tokens", out.tokens),
                            json::optional("api_key", out.api_key), json::optional("last_refresh", time)});
}

namespace {

struct RawDocument {
  std::optional<std::uint32_t> schema_version;
  std::optional<std::string> active;
  std::map<std::string, AuthFile, std::less<>> accounts;
};

Read<void> read_json(const json::Node& node, RawDocument& out) {
  return json::read_record(node, {.expecting = "struct Raw", .accept_array = true},
                           {json::optional("schema_version", out.schema_version),
                            json::optional("active", out.active), json::required("accounts", out.accounts)});
}

struct StoredV1 {
  std::optional<std::uint32_t> schema_version;
  AuthFile file;
};

Read<void> read_json(const json::Node& node, StoredV1& out) {
  if (!node.is_object()) return std::unexpected(json::invalid_type(node, "struct StoredV1"));
  auto mode = [&out](const json::Node& n) { return read_mode(n, out.file.auth_mode); };
  OptionalTime time{out.file.last_refresh};
  return json::read_record(node, {.expecting = "struct StoredV1"},
                           {json::optional("schema_version", out.schema_version), json::required("auth_mode", mode),
                            json::optional("tokens", out.file.tokens), json::optional("api_key", out.file.api_key),
                            json::optional("last_refresh", time)});
}

// ---- writing -------------------------------------------------------------------

std::string format_refresh(std::chrono::system_clock::time_point time) {
  std::string text = support::format_rfc3339(time);
  // The shared formatter ends in "+00:00"; these files say "Z".
  if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
  return text;
}

void member(std::string& out, int depth, std::string_view name, bool& first) {
  out += first ? "\n" : ",\n";
  first = false;
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  json::append_json_string(out, name);
  out += ": ";
}

void string_member(std::string& out, int depth, std::string_view name, const std::string& value, bool& first) {
  member(out, depth, name, first);
  json::append_json_string(out, value);
}

void close_object(std::string& out, int depth, bool empty) {
  if (empty) {
    out += "}";
    return;
  }
  out += "\n";
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += "}";
}

void render_tokens(std::string& out, int depth, const AuthTokens& tokens) {
  out += "{";
  bool first = true;
  string_member(out, depth + 1, "access_token", tokens.access_token, first);
  if (tokens.refresh_token) string_member(out, depth + 1, "refresh_token", *tokens.refresh_token, first);
  if (tokens.account_id) string_member(out, depth + 1, "account_id", *tokens.account_id, first);
  if (tokens.issuer) string_member(out, depth + 1, "issuer", *tokens.issuer, first);
  if (tokens.expires_at) {
    member(out, depth + 1, "expires_at", first);
    out += std::to_string(*tokens.expires_at);
  }
  close_object(out, depth, false);
}

void render_file(std::string& out, int depth, const AuthFile& file) {
  out += "{";
  bool first = true;
  member(out, depth + 1, "auth_mode", first);
  json::append_json_string(out, auth_mode_name(file.auth_mode));
  if (file.tokens) {
    member(out, depth + 1, "tokens", first);
    render_tokens(out, depth + 1, *file.tokens);
  }
  if (file.api_key) string_member(out, depth + 1, "api_key", *file.api_key, first);
  if (file.last_refresh) string_member(out, depth + 1, "last_refresh", format_refresh(*file.last_refresh), first);
  close_object(out, depth, false);
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

}  // namespace

std::string_view auth_mode_name(AuthMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

AuthFile AuthFile::from_tokens(AuthMode mode, AuthTokens tokens) {
  return AuthFile{mode, std::move(tokens), std::nullopt, std::chrono::system_clock::now()};
}

AuthDocument AuthDocument::single(AuthFile file) {
  AuthDocument document;
  document.active = "default";
  document.accounts.emplace("default", std::move(file));
  return document;
}

AuthDocument AuthDocument::normalized() && {
  for (auto& [name, file] : accounts) {
    if (file.tokens && is_blank(file.tokens->access_token)) file.tokens.reset();
    if (file.api_key && is_blank(*file.api_key)) file.api_key.reset();
  }
  return std::move(*this);
}

std::optional<std::pair<std::string, AuthFile>> AuthDocument::resolve(const std::optional<std::string>& name) const {
  auto pick = [this](const std::string& key) -> std::optional<std::pair<std::string, AuthFile>> {
    auto it = accounts.find(key);
    if (it == accounts.end()) return std::nullopt;
    return *it;
  };
  if (name) return pick(*name);
  if (active) {
    if (auto found = pick(*active)) return found;
  }
  if (accounts.size() == 1) return *accounts.begin();
  return std::nullopt;
}

std::string render_document(const AuthDocument& document) {
  std::string out = "{";
  bool first = true;
  member(out, 1, "schema_version", first);
  out += std::to_string(AuthDocument::kSchemaVersion);
  if (document.active) string_member(out, 1, "active", *document.active, first);
  member(out, 1, "accounts", first);
  out += "{";
  bool first_account = true;
  for (const auto& [name, file] : document.accounts) {
    member(out, 2, name, first_account);
    render_file(out, 2, file);
  }
  close_object(out, 1, document.accounts.empty());
  close_object(out, 0, false);
  return out;
}

std::expected<AuthDocument, AuthFileError> parse_document(std::string_view path, std::string_view text) {
  auto node = json::parse(text);
  if (!node) {
    const bool truncated = node.error().message.starts_with("EOF while parsing");
    return std::unexpected(malformed(path, truncated ? "truncated" : "malformed JSON"));
  }
  AuthDocument document;
  if (RawDocument raw; read_json(*node, raw)) {
    document.schema_version = raw.schema_version.value_or(0);
    document.active = std::move(raw.active);
    for (auto& [name, file] : raw.accounts) document.accounts.insert_or_assign(name, std::move(file));
  } else if (StoredV1 v1; read_json(*node, v1)) {
    document = AuthDocument::single(std::move(v1.file));
    document.schema_version = v1.schema_version.value_or(0);
  } else {
    return std::unexpected(malformed(path, "unexpected shape"));
  }
  if (document.schema_version > AuthDocument::kSchemaVersion) {
    return std::unexpected(AuthFileError{
        AuthFileError::NewerSchema{std::string(path), document.schema_version, AuthDocument::kSchemaVersion}});
  }
  return std::move(document).normalized();
}

std::expected<std::optional<std::string>, AuthFileError> read_private(const std::string& path) {
  // O_NONBLOCK: a FIFO swapped in for the file must not hang the open, and
  // every check below runs on the descriptor actually opened, so nothing can
  // be swapped in between the check and the read.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(AuthFileError::io(path, errno_code()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(AuthFileError::io(path, errno_code()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(malformed(path, "not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCredentialFile) {
    return std::unexpected(malformed(path, "far larger than any credential document"));
  }
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(AuthFileError{AuthFileError::Exposed{path, static_cast<std::uint32_t>(st.st_mode & 0777)}});
  }
  // The file may have grown since fstat: the limit holds for what is read.
  auto read = support::read_to_end(fd.get(), kMaxCredentialFile);
  if (!read && read.error() == EFBIG) return std::unexpected(malformed(path, "far larger than any credential document"));
  if (!read) return std::unexpected(AuthFileError::io(path, {read.error(), std::generic_category()}));
  std::string text = std::move(*read);
  if (!support::utf8::is_valid(text)) {
    return std::unexpected(AuthFileError{AuthFileError::Io{path, "stream did not contain valid UTF-8"}});
  }
  return text;
}

std::expected<void, AuthFileError> Mutation::save(const AuthFile& file) const {
  return store_->put_account(vendor_, account_, file);
}

std::expected<paths::AbsPath, AuthFileError> VendorAuthStore::path(std::string_view vendor) const {
  if (!is_valid_vendor(vendor)) return std::unexpected(AuthFileError{AuthFileError::InvalidVendor{std::string(vendor)}});
  const std::string base = dir_.str() == "/" ? "" : dir_.str();
  auto path = paths::AbsPath::try_from(fmt::format("{}/{}", base, home_layout::vendor_auth_file(vendor)));
  if (!path) return std::unexpected(AuthFileError{AuthFileError::Path{path.error().message()}});
  return std::move(*path);
}

std::expected<std::optional<AuthDocument>, AuthFileError> VendorAuthStore::document(std::string_view vendor) const {
  auto file = path(vendor);
  if (!file) return std::unexpected(std::move(file.error()));
  auto text = read_private(file->str());
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text || is_blank(**text)) return std::nullopt;
  auto document = parse_document(file->str(), **text);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::move(*document);
}

std::expected<std::optional<AuthFile>, AuthFileError> VendorAuthStore::load_account(
    std::string_view vendor, const std::optional<std::string>& name) const {
  auto document = this->document(vendor);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!*document) return std::nullopt;
  auto found = (*document)->resolve(name);
  if (!found) return std::nullopt;
  return std::move(found->second);
}

std::expected<void, AuthFileError> VendorAuthStore::put_account(std::string_view vendor,
                                                                const std::optional<std::string>& name,
                                                                const AuthFile& file) const {
  auto read = document(vendor);
  if (!read) return std::unexpected(std::move(read.error()));
  AuthDocument document = read->value_or(AuthDocument{});
  const std::string key = name ? *name : document.active.value_or("default");
  if (!document.active) document.active = key;
  document.accounts.insert_or_assign(key, file);
  return write_document(vendor, document);
}

std::expected<void, AuthFileError> VendorAuthStore::save_account(std::string_view vendor,
                                                                 const std::optional<std::string>& name,
                                                                 const AuthFile& file) const {
  auto lock = lock_vendor(dir_, vendor, timing_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return put_account(vendor, name, file);
}

std::expected<void, AuthFileError> VendorAuthStore::set_active(std::string_view vendor, const std::string& name) const {
  auto lock = lock_vendor(dir_, vendor, timing_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto read = document(vendor);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read || !(*read)->accounts.contains(name)) {
    return std::unexpected(AuthFileError{AuthFileError::NoAccount{std::string(vendor), name}});
  }
  (*read)->active = name;
  return write_document(vendor, **read);
}

std::expected<bool, AuthFileError> VendorAuthStore::remove(std::string_view vendor) const {
  auto lock = lock_vendor(dir_, vendor, timing_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto file = path(vendor);
  if (!file) return std::unexpected(std::move(file.error()));
  if (::unlink(file->c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(AuthFileError::io(file->str(), errno_code()));
}

std::expected<Mutation, AuthFileError> VendorAuthStore::begin_account(std::string_view vendor,
                                                                      std::optional<std::string> name) const {
  auto lock = lock_vendor(dir_, vendor, timing_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return Mutation(*this, std::string(vendor), std::move(*lock), std::move(name));
}

std::expected<void, AuthFileError> VendorAuthStore::write_document(std::string_view vendor,
                                                                   const AuthDocument& document) const {
  auto file = path(vendor);
  if (!file) return std::unexpected(std::move(file.error()));
  AuthDocument copy = AuthDocument(document).normalized();
  const std::string bytes = render_document(copy);
  auto staged = Staged::stage(file->str(), bytes);
  if (!staged) return std::unexpected(AuthFileError::io(file->str(), staged.error()));
  if (auto done = Staged::commit(std::move(*staged), file->str()); !done) {
    return std::unexpected(AuthFileError::io(file->str(), done.error()));
  }
  return {};
}

std::expected<std::shared_ptr<const AuthDocument>, AuthFileError> CachedDocument::read(const VendorAuthStore& store,
                                                                                      std::string_view vendor) const {
  auto file = store.path(vendor);
  if (!file) return std::unexpected(std::move(file.error()));
  auto text = read_private(file->str());
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text || is_blank(**text)) return nullptr;
  {
    std::lock_guard lock(mu_);
    if (document_ && text_ == **text) return document_;
  }
  auto parsed = parse_document(file->str(), **text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto document = std::make_shared<const AuthDocument>(std::move(*parsed));
  std::lock_guard lock(mu_);
  text_ = std::move(**text);
  document_ = document;
  return document;
}

}  // namespace vesk::credentials
