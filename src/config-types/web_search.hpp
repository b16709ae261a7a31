// The hosted web search settings of a declared provider (`web_search` table)
// and the person's approximate location. Unlike the other configuration
// records a WebSearchConfig is complete once it exists: the reader fills the
// absent keys with the members' initial values. check() relates the keys to
// one another; the loader calls it for every provider after the merge.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config-types/vocabulary.hpp"

namespace vesk::config_types {

struct WebSearchLocation {
  std::optional<std::string> country = std::nullopt;
  std::optional<std::string> region = std::nullopt;
  std::optional<std::string> city = std::nullopt;
  std::optional<std::string> timezone = std::nullopt;

  bool any_set() const { return country || region || city || timezone; }
  bool operator==(const WebSearchLocation&) const = default;
};

struct WebSearchConfig {
  WebSearchMode mode = WebSearchMode::disabled;
  SearchContextSize context_size = SearchContextSize::medium;
  std::vector<std::string> allowed_domains = {};  // as written, in order
  std::optional<WebSearchLocation> user_location = std::nullopt;
  bool include_images = false;
  std::optional<std::string> model = std::nullopt;

  // Nothing, or the message of the first rule broken: with mode disabled no
  // domains, location or model may be set; a model must not be blank; every
  // domain must be a bare host name (not blank, no "/" or space).
  std::expected<void, std::string> check() const;

  bool operator==(const WebSearchConfig&) const = default;
};

}  // namespace vesk::config_types
