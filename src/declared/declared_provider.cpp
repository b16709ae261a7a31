#include "declared/declared_provider.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api-key/api_key_auth.hpp"
#include "credentials/env_store.hpp"
#include "http-client/http_url.hpp"
#include "support/ascii.hpp"
#include "support/logging.hpp"
#include "support/utf8.hpp"
#include "wire/model_listing.hpp"

namespace vesk::declared {

using provider_api::ModelInfo;
using provider_api::ProviderError;
using provider_api::WireFormat;

namespace {

std::optional<std::string> raw_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !support::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// Only whether the file can be read is decided here; whether it holds
// certificates is the HTTP client's to say.
std::optional<std::string> unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  char byte;
  const ssize_t n = ::read(fd, &byte, 1);
  const int err = errno;
  ::close(fd);
  if (n < 0) return std::strerror(err);
  return std::nullopt;
}

}  // namespace

bool is_openrouter(std::string_view base_url) {
  // The host can only be that one if the text spells it out or
  // percent-encodes something: any other address is answered without the
  // parse, which would wait for libcurl to finish loading.
  if (support::ascii::lower(base_url).find("openrouter") == std::string::npos &&
      base_url.find('%') == std::string_view::npos) {
    return false;
  }
  auto url = http_client::parse_http_url(base_url);
  return url && url->host == kOpenRouterHost;
}

std::expected<std::string, std::string> normalize_proxy(std::string_view proxy) {
  std::string text(proxy);
  auto url = http_client::parse_url_address(text);
  if (!url) {
    auto again = http_client::parse_url_address("http://" + text);
    if (!again) return std::unexpected(url.error());
    text = "http://" + text;
    url = again;
  }
  const std::string& scheme = url->scheme;
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
    return std::unexpected(fmt::format("unsupported proxy scheme `{}`", scheme));
  }
  const bool socks = scheme.starts_with("socks");
  if (socks && !url->port) {
    // With the port: host (IPv6 literals keep their brackets).
    auto rebuilt = http_client::url_with_port(text, "1080");
    if (!rebuilt) return std::unexpected(rebuilt.error());
    // curl adds a "/" path; a proxy address has none.
    if (rebuilt->ends_with("/") && !text.ends_with("/")) rebuilt->pop_back();
    return std::move(*rebuilt);
  }
  return text;
}

std::expected<std::shared_ptr<provider_api::ModelProvider>, DeclarationError> provider_for_cached(
    const config_types::ProviderDeclaration& declaration, std::shared_ptr<credentials::CredentialStore> store,
    catalog::CatalogCache catalog) {
  // The checks below run in a fixed order, so a declaration with several
  // faults is always refused for the same one.
  const std::string& route = declaration.name;

  // The key is looked up in the store on every request, so a new login takes
  // effect without building the provider again.
  std::shared_ptr<const auth_api::AuthProvider> auth;
  if (declaration.env_key) {
    auto name = credentials::CredentialRef::make(*declaration.env_key);
    if (!name) return std::unexpected(DeclarationError{DeclarationError::BadCredentialName{route, *declaration.env_key}});
    auth = std::make_shared<api_key::ApiKeyAuth>(std::move(*name), std::move(store), api_key::HeaderStyle::Bearer);
  } else {
    auth = std::make_shared<api_key::NoAuth>();
  }

  // What the provider is called, where its requests go and in which format.
  if (!declaration.base_url) return std::unexpected(DeclarationError{DeclarationError::NoAddress{route}});
  const std::string& base_url = *declaration.base_url;
  const WireFormat wire_format =
      declaration.wire ? provider_api::wire_format(*declaration.wire) : WireFormat::ChatCompletions;
  provider_api::ProviderInfo info;
  info.route = route;
  info.display_name = declaration.display_name.value_or(route);
  info.base_url = base_url;
  info.env_key = declaration.env_key;
  info.wire = wire_format;

  // An HTTP client of its own: the CA file and the proxy belong to this
  // provider alone. The CA file adds to the system roots, never replaces them.
  http_client::HttpClientSettings settings;
  if (declaration.ca_cert_path) {
    if (auto error = unreadable(*declaration.ca_cert_path)) {
      return std::unexpected(DeclarationError{DeclarationError::BadCaCert{route, *declaration.ca_cert_path, *error}});
    }
    settings.extra_ca_file = *declaration.ca_cert_path;
  }
  if (declaration.proxy) {
    auto url = normalize_proxy(*declaration.proxy);
    if (!url) return std::unexpected(DeclarationError{DeclarationError::BadProxy{route, *declaration.proxy, url.error()}});
    http_client::HttpProxy proxy{*url};
    if (declaration.proxy_username) {
      proxy.username = *declaration.proxy_username;
      proxy.password = declaration.proxy_password_env_key ? raw_env(*declaration.proxy_password_env_key).value_or("")
                                                          : std::string();
    }
    settings.proxy = std::move(proxy);
  }
  auto http = http_client::HttpClient::create(std::move(settings));
  if (!http) return std::unexpected(DeclarationError{DeclarationError::BadHttpClient{route, http.error().message}});

  // Attribution first, then the declared headers in byte order of their
  // names; a declared header replaces an attribution header of the same name.
  http_client::HttpHeaders extra;
  if (is_openrouter(base_url)) {
    extra.push_back({"HTTP-Referer", std::string(kHomePage)});
    extra.push_back({"X-Title", "vesk"});
  }
  for (const auto& [name, value] : declaration.headers) {
    if (support::ascii::equal_ignoring_case(name, "authorization")) {
      return std::unexpected(DeclarationError{DeclarationError::ReservedHeader{route, name}});
    }
    std::string resolved = value;
    if (value.starts_with("env:")) {
      const std::string variable = value.substr(4);
      auto env = raw_env(variable);
      if (!env) return std::unexpected(DeclarationError{DeclarationError::MissingHeaderEnv{route, name, variable}});
      resolved = std::move(*env);
    }
    std::erase_if(extra,
                  [&](const http_client::HttpHeader& h) { return support::ascii::equal_ignoring_case(h.name, name); });
    extra.push_back({name, std::move(resolved)});
  }

  // Only the Messages format has a prompt cache lifetime to choose.
  auto client = wire::WireClient::with_http_client(base_url, std::move(auth), std::move(*http));
  client.set_extra_headers(std::move(extra));
  if (wire_format == WireFormat::Messages) {
    client.set_prompt_cache_ttl(declaration.prompt_cache_ttl.value_or(provider_api::PromptCacheTtl::five_minutes));
  }
  return std::make_shared<DeclaredProvider>(std::move(info), std::move(client), std::move(catalog), wire_format);
}

std::expected<provider_api::ChunkStreamPtr, ProviderError> DeclaredProvider::stream(provider_api::ModelRequest request,
                                                                                   support::CancelToken cancel) {
  if (request.session_id && is_openrouter(info_.base_url)) {
    nlohmann::ordered_json& params = *request.vendor_params;
    if (params.is_null()) params = nlohmann::ordered_json::object();
    if (params.is_object() && !params.contains("session_id")) params["session_id"] = request.session_id->to_string();
  }
  return wire_.stream(wire_format_, std::move(request), std::move(cancel));
}

std::expected<std::vector<ModelInfo>, ProviderError> DeclaredProvider::list_models(support::CancelToken cancel) {
  return listing(std::move(cancel), OnFailure::use_on_hand);
}

std::expected<std::vector<ModelInfo>, ProviderError> DeclaredProvider::list_models_strict(support::CancelToken cancel) {
  return listing(std::move(cancel), OnFailure::report);
}

std::expected<std::vector<ModelInfo>, ProviderError> DeclaredProvider::listing(support::CancelToken cancel,
                                                                               OnFailure on_failure) {
  std::vector<ModelInfo> on_hand;
  if (catalog_) {
    if (auto cached = catalog_->load(info_.route)) {
      if (cached->fresh) return std::move(cached->models);
      on_hand = std::move(cached->models);
    }
  }
  auto fetched = [&]() -> std::expected<std::vector<ModelInfo>, ProviderError> {
    auto body = wire_.fetch_with("/models", wire_format_, std::move(cancel));
    if (!body) return std::unexpected(std::move(body.error()));
    auto listing = wire::read_model_listing(*body);
    if (!listing) return std::unexpected(ProviderError::protocol(fmt::format("undecodable model list: {}", listing.error().to_string())));
    std::vector<ModelInfo> models;
    for (auto& entry : listing->data) models.push_back(wire::to_model_info(std::move(entry)));
    return models;
  }();
  if (!fetched) {
    if (on_failure == OnFailure::report) return std::unexpected(std::move(fetched.error()));
    support::logging::logger("vesk::declared")
        ->debug("could not list models; using what is on hand route={} error={}", info_.route,
                fetched.error().message());
    return on_hand;
  }
  if (fetched->empty()) return on_hand;
  if (catalog_) catalog_->store(info_.route, *fetched);
  return std::move(*fetched);
}

std::vector<ModelInfo> DeclaredProvider::cached_models() const {
  if (!catalog_) return {};
  auto cached = catalog_->load(info_.route);
  return cached ? std::move(cached->models) : std::vector<ModelInfo>{};
}

}  // namespace vesk::declared
