// Per-provider settings that travel with requests and clients: the processing
// tier a request asks for and the prompt-cache lifetime of a Messages client.
// They are the configuration's own enumerations; this header adds the words
// the vendors are sent.
#pragma once

#include <string_view>

#include "config-types/vocabulary.hpp"

namespace vesk::provider_api {

using config_types::PromptCacheTtl;
using config_types::ServiceTier;

// The value a provider sends as "service_tier": "priority" or "flex".
constexpr std::string_view wire_word(ServiceTier tier) { return tier == ServiceTier::fast ? "priority" : "flex"; }

}  // namespace vesk::provider_api
