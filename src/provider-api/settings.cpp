/*
 * Parses configuration words into service tiers and prompt-cache lifetimes; an unknown word gives
 * nullopt.
 */
#include "provider-api/settings.hpp"

namespace vesk::provider_api {

std::optional<ServiceTier> parse_service_tier(std::string_view word) {
  if (word == "priority" || word == "fast") return ServiceTier::Priority;
  if (word == "flex") return ServiceTier::Flex;
  return std::nullopt;
}

std::optional<PromptCacheTtl> parse_prompt_cache_ttl(std::string_view word) {
  // A word's index in kPromptCacheTtlWords becomes the enum value, so both must share one order.
  for (std::size_t i = 0; i < kPromptCacheTtlWords.size(); ++i) {
    if (kPromptCacheTtlWords[i] == word) return static_cast<PromptCacheTtl>(i);
  }
  return std::nullopt;
}

}  // namespace vesk::provider_api
