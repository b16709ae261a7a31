// ProviderDeclaration: one `[providers.<name>]` table, a model provider that
// the user declares (the built-in vendors are held in the same form, with
// only `name` and `kind` set). Reading and writing live with the configuration
// readers and writer; composition turns a declaration into a working provider.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config-types/vocabulary.hpp"
#include "config-types/web_search.hpp"

namespace vesk::config_types {

struct ProviderDeclaration {
  // The table's key under `providers`; no key of the table sets it, the
  // loader fills it in when it forms the merged list.
  std::string name = {};

  std::optional<std::string> kind = std::nullopt;
  std::optional<std::string> account = std::nullopt;
  std::optional<std::string> display_name = std::nullopt;
  std::optional<std::string> base_url = std::nullopt;
  std::optional<WireFormat> wire = std::nullopt;
  std::optional<std::string> env_key = std::nullopt;  // a name, never the key itself
  std::optional<std::string> default_model = std::nullopt;
  std::optional<std::string> ca_cert_path = std::nullopt;
  std::optional<std::string> proxy = std::nullopt;
  std::optional<std::string> proxy_username = std::nullopt;
  std::optional<std::string> proxy_password_env_key = std::nullopt;  // a name, never the password
  std::map<std::string, std::string, std::less<>> headers = {};      // ascending byte order of the names
  std::optional<WebSearchConfig> web_search = std::nullopt;
  std::optional<ServiceTier> service_tier = std::nullopt;
  std::optional<PromptCacheTtl> prompt_cache_ttl = std::nullopt;

  bool operator==(const ProviderDeclaration&) const = default;
};

}  // namespace vesk::config_types
