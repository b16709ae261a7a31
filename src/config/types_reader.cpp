// Readers of the records that config-types defines: provider declarations,
// their web search settings and location, and directory overrides.

#include "config/config_reader.hpp"
#include "config/toml_reader.hpp"
#include "config/word_reader.hpp"

namespace vesk::config {

using config_types::DirectoryOverride;
using config_types::PromptCacheTtl;
using config_types::ProviderDeclaration;
using config_types::SearchContextSize;
using config_types::ServiceTier;
using config_types::WebSearchConfig;
using config_types::WebSearchLocation;
using config_types::WebSearchMode;
using config_types::WireFormat;
using detail::read_enum;
using toml::defaulted;

// Hands read_record one descriptor per key, each naming a key and the member of out it reads into,
// and toml::done pairs the outcome with out. Nested values go to their own readers: headers
// through map_of over strings, web_search through read_web_search_config, and wire, service_tier
// and prompt_cache_ttl through read_enum, which looks the word up in the type's Vocabulary. The
// key names are the ones writer.cpp writes.
toml::Read<ProviderDeclaration> read_provider_declaration(const toml::Value& value) {
  ProviderDeclaration out;
  // toml::read_string held as a plain function value, so the long list stays short.
  auto text = toml::read_string;
  return toml::done(
      toml::read_record(value, "ProviderDeclaration",
                        {
                            defaulted("kind", out.kind, text),
                            defaulted("account", out.account, text),
                            defaulted("display_name", out.display_name, text),
                            defaulted("base_url", out.base_url, text),
                            defaulted("wire", out.wire, read_enum<WireFormat>),
                            defaulted("env_key", out.env_key, text),
                            defaulted("default_model", out.default_model, text),
                            defaulted("ca_cert_path", out.ca_cert_path, text),
                            defaulted("proxy", out.proxy, text),
                            defaulted("proxy_username", out.proxy_username, text),
                            defaulted("proxy_password_env_key", out.proxy_password_env_key, text),
                            defaulted("headers", out.headers, toml::map_of(text)),
                            defaulted("web_search", out.web_search, read_web_search_config),
                            defaulted("service_tier", out.service_tier, read_enum<ServiceTier>),
                            defaulted("prompt_cache_ttl", out.prompt_cache_ttl, read_enum<PromptCacheTtl>),
                        }),
      std::move(out));
}

// Reads the table under [providers.name.web_search]: allowed_domains goes through list_of over
// strings, and user_location nests one level deeper through read_web_search_location.
toml::Read<WebSearchConfig> read_web_search_config(const toml::Value& value) {
  WebSearchConfig out;
  return toml::done(
      toml::read_record(value, "WebSearchConfig",
                        {
                            defaulted("mode", out.mode, read_enum<WebSearchMode>),
                            defaulted("context_size", out.context_size, read_enum<SearchContextSize>),
                            defaulted("allowed_domains", out.allowed_domains, toml::list_of(toml::read_string)),
                            defaulted("user_location", out.user_location, read_web_search_location),
                            defaulted("include_images", out.include_images, toml::read_bool),
                            defaulted("model", out.model, toml::read_string),
                        }),
      std::move(out));
}

// Four text keys, each read with toml::read_string.
toml::Read<WebSearchLocation> read_web_search_location(const toml::Value& value) {
  WebSearchLocation out;
  auto text = toml::read_string;
  return toml::done(toml::read_record(value, "WebSearchLocation",
                                      {
                                          defaulted("country", out.country, text),
                                          defaulted("region", out.region, text),
                                          defaulted("city", out.city, text),
                                          defaulted("timezone", out.timezone, text),
                                      }),
                    std::move(out));
}

// One [[dir]] item; match is the only key in these readers passed through toml::required rather
// than defaulted, and writer.cpp always writes it.
toml::Read<DirectoryOverride> read_directory_override(const toml::Value& value) {
  DirectoryOverride out;
  auto text = toml::read_string;
  return toml::done(toml::read_record(value, "DirectoryOverride",
                                      {
                                          toml::required("match", out.match, text),
                                          defaulted("provider", out.provider, text),
                                          defaulted("model", out.model, text),
                                      }),
                    std::move(out));
}

}  // namespace vesk::config
