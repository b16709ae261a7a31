/*
 * Checks the rules that relate WebSearchConfig keys and returns the first one broken. The
 * disabled-mode checks run before any domain check, so a disabled config with a bad domain reports
 * the mode conflict instead.
 */
#include "config-types/web_search.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::config_types {

namespace utf8 = support::utf8;

std::expected<void, std::string> WebSearchConfig::check() const {
  using std::unexpected;
  if (mode == WebSearchMode::disabled) {
    if (!allowed_domains.empty()) {
      return unexpected(std::string("web_search.allowed_domains is set but web_search.mode is disabled"));
    }
    // A location whose fields are all absent counts as unset, so an empty table passes.
    if (user_location && user_location->any_set()) {
      return unexpected(std::string("web_search.user_location is set but web_search.mode is disabled"));
    }
    if (model) return unexpected(std::string("web_search.model is set but web_search.mode is disabled"));
  } else if (model && utf8::trim_white_space(*model).empty()) {
    return unexpected(std::string("web_search.model is empty; remove it or name a model"));
  }
  for (const std::string& domain : allowed_domains) {
    const std::string_view t = utf8::trim_white_space(domain);
    if (t.empty()) return unexpected(std::string("web_search.allowed_domains contains an empty entry"));
    if (t.find_first_of("/ ") != std::string_view::npos) {
      return unexpected(fmt::format("web_search.allowed_domains takes hostnames, not URLs or paths: {}", t));
    }
  }
  return {};
}

}  // namespace vesk::config_types
