// Per-provider settings that travel with requests and clients: the processing
// tier a request asks for and the prompt-cache lifetime of a Messages client.
// The configuration readers produce them; providers and the wire client read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::provider_api {

enum class ServiceTier : std::uint8_t { Priority, Flex };

// "priority" or "flex": the value a provider sends as "service_tier".
constexpr std::string_view word(ServiceTier tier) { return tier == ServiceTier::Priority ? "priority" : "flex"; }
// "priority" and "fast" give Priority, "flex" gives Flex.
std::optional<ServiceTier> parse_service_tier(std::string_view word);

enum class PromptCacheTtl : std::uint8_t { Off, FiveMinutes, OneHour };

inline constexpr std::array<std::string_view, 3> kPromptCacheTtlWords = {"off", "5m", "1h"};

constexpr std::string_view word(PromptCacheTtl ttl) { return kPromptCacheTtlWords[static_cast<std::size_t>(ttl)]; }
std::optional<PromptCacheTtl> parse_prompt_cache_ttl(std::string_view word);

}  // namespace vesk::provider_api
