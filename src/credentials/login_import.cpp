#include "credentials/login_import.hpp"

#include <algorithm>
#include <vector>

#include "credentials/credential_store.hpp"
#include "paths/abs_path.hpp"
#include "support/environment.hpp"
#include "support/json_reader.hpp"
#include "support/rfc3339.hpp"
#include "support/utf8.hpp"

namespace vesk::credentials {

namespace json = support::json;
using json::Read;

namespace {

using TimePoint = std::chrono::system_clock::time_point;

struct OptionalTimeField {
  std::optional<TimePoint>& target;
  Read<void> operator()(const json::Node& node) const {
    if (node.is_null()) {
      target.reset();
      return {};
    }
    if (!node.is_string()) return std::unexpected(json::invalid_type(node, "a date-time"));
    auto parsed = support::parse_rfc3339(node.as_string());
    if (!parsed) return std::unexpected(json::ReadError(parsed.error().message));
    target = *parsed;
    return {};
  }
};

struct CodexTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> account_id;
};

Read<void> read_json(const json::Node& node, CodexTokens& out) {
  return json::read_record(node, {.expecting = "struct CodexTokens", .accept_array = true},
                           {json::defaulted("access_token", out.access_token),
                            json::optional("refresh_token", out.refresh_token),
                            json::optional("account_id", out.account_id)});
}

struct CodexAuthJson {
  std::optional<std::string> api_key;
  std::optional<CodexTokens> tokens;
  std::optional<TimePoint> last_refresh;
};

Read<void> read_json(const json::Node& node, CodexAuthJson& out) {
  OptionalTimeField time{out.last_refresh};
  return json::read_record(node, {.expecting = "struct CodexAuthJson", .accept_array = true},
                           {json::optional("OPENAI_API_KEY", out.api_key), json::optional("tokens", out.tokens),
                            json::optional("last_refresh", time)});
}

struct ZoziRecord {
  std::string key;
  std::optional<std::string> oidc_issuer;
  std::optional<std::string> auth_mode;
  std::optional<std::string> refresh_token;
  std::optional<TimePoint> expires_at;
  std::optional<TimePoint> create_time;
  std::optional<std::string> user_id;
};

Read<void> read_json(const json::Node& node, ZoziRecord& out) {
  OptionalTimeField expires{out.expires_at};
  OptionalTimeField created{out.create_time};
  return json::read_record(node, {.expecting = "struct ZoziRecord", .accept_array = true},
                           {json::defaulted("key", out.key), json::optional("oidc_issuer", out.oidc_issuer),
                            json::optional("auth_mode", out.auth_mode),
                            json::optional("refresh_token", out.refresh_token),
                            json::optional("expires_at", expires), json::optional("create_time", created),
                            json::optional("user_id", out.user_id)});
}

std::optional<std::string> tool_home(const char* variable, std::string_view directory) {
  if (auto value = support::process_env(variable); value && support::utf8::is_valid(*value) && !is_blank(*value)) {
    return value;
  }
  auto home = support::home_dir();
  if (!home) return std::nullopt;
  return *home + "/" + std::string(directory);
}

struct Located {
  std::string path;
  std::optional<std::string> home_variable;
};

std::expected<std::optional<Located>, AuthFileError> locate(const std::optional<std::string>& home,
                                                            const char* variable) {
  if (!home) return std::nullopt;
  auto path = paths::AbsPath::try_from(*home + "/auth.json");
  if (!path) return std::unexpected(AuthFileError{AuthFileError::Path{path.error().message()}});
  std::optional<std::string> named;
  if (auto value = support::process_env(variable); value && !value->empty()) named = variable;
  return Located{path->str(), named};
}

// Reads and parses the file; its own reason words only, never the reader's.
template <class T>
std::expected<std::optional<T>, AuthFileError> read_foreign(const std::string& path) {
  auto text = read_private(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto node = json::parse(**text);
  if (!node) {
    const bool truncated = node.error().message.starts_with("EOF while parsing");
    return std::unexpected(AuthFileError{AuthFileError::Malformed{path, truncated ? "truncated" : "malformed JSON"}});
  }
  T out{};
  if (!read_json(*node, out)) return std::unexpected(AuthFileError{AuthFileError::Malformed{path, "unexpected shape"}});
  return out;
}

std::optional<AuthDocument> codex_document(CodexAuthJson file) {
  if (file.tokens && !is_blank(file.tokens->access_token)) {
    AuthTokens tokens{std::move(file.tokens->access_token), std::move(file.tokens->refresh_token),
                      std::move(file.tokens->account_id), std::nullopt, std::nullopt};
    return AuthDocument::single(AuthFile{AuthMode::chatgpt, std::move(tokens), std::nullopt, file.last_refresh});
  }
  if (file.api_key && !is_blank(*file.api_key)) {
    return AuthDocument::single(AuthFile{AuthMode::apikey, std::nullopt, std::move(file.api_key), std::nullopt});
  }
  return std::nullopt;
}

std::optional<AuthDocument> zozi_document(std::map<std::string, ZoziRecord, std::less<>> entries) {
  std::vector<std::pair<std::string, ZoziRecord>> logins, keys;
  for (auto& [name, record] : entries) {  // the map walks names in byte order
    if (is_blank(record.key)) continue;
    if (name == "xai::api_key" || record.auth_mode == "api_key") {
      keys.emplace_back(name, std::move(record));
    } else {
      logins.emplace_back(name, std::move(record));
    }
  }
  std::stable_sort(logins.begin(), logins.end(),
                   [](const auto& a, const auto& b) { return a.second.create_time < b.second.create_time; });
  AuthDocument document;
  for (auto& [name, record] : logins) {
    const std::size_t sep = name.find("::");
    std::optional<std::string> issuer = record.oidc_issuer;
    if (!issuer && sep != std::string::npos) {
      const std::string before = name.substr(0, sep);
      if (before.size() > 3 && before.starts_with("http")) issuer = before;
    }
    std::string account = record.user_id ? *record.user_id
                          : sep != std::string::npos ? name.substr(sep + 2)
                                                     : name;
    std::optional<std::int64_t> expires;
    if (record.expires_at) {
      expires = std::chrono::floor<std::chrono::seconds>(record.expires_at->time_since_epoch()).count();
    }
    AuthTokens tokens{record.key, record.refresh_token, record.user_id, std::move(issuer), expires};
    document.accounts.insert_or_assign(account, AuthFile{AuthMode::oidc, std::move(tokens), std::nullopt,
                                                         record.create_time});
    document.active = account;
  }
  if (!keys.empty()) {
    document.accounts.insert_or_assign(
        "apikey", AuthFile{AuthMode::apikey, std::nullopt, keys.front().second.key, std::nullopt});
    if (!document.active) document.active = "apikey";
  }
  if (document.accounts.empty()) return std::nullopt;
  return document;
}

}  // namespace

Importer Importer::from_env() {
  if (support::process_env("VESK_IMPORT") == "off") return Importer{};
  return Importer(tool_home("CODEX_HOME", ".codex"), tool_home("ZOZI_HOME", ".zozi"));
}

std::expected<std::optional<ImportedCredential>, AuthFileError> Importer::import(std::string_view vendor) const {
  const bool codex = vendor == "codex";
  if (!codex && vendor != "zozi") return std::nullopt;
  auto located = codex ? locate(codex_home_, "CODEX_HOME") : locate(zozi_home_, "ZOZI_HOME");
  if (!located) return std::unexpected(std::move(located.error()));
  if (!*located) return std::nullopt;
  const std::string& path = (*located)->path;

  std::optional<AuthDocument> document;
  if (codex) {
    auto file = read_foreign<CodexAuthJson>(path);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) return std::nullopt;
    document = codex_document(std::move(**file));
  } else {
    auto node_check = read_foreign<std::map<std::string, ZoziRecord, std::less<>>>(path);
    if (!node_check) return std::unexpected(std::move(node_check.error()));
    if (!*node_check) return std::nullopt;
    document = zozi_document(std::move(**node_check));
  }
  if (!document) return std::nullopt;
  return ImportedCredential{std::string(vendor), path, codex ? "codex" : "zozi", (*located)->home_variable,
                            std::move(*document)};
}

}  // namespace vesk::credentials
