// The request body of the Messages wire format, posted by the wire client to
// "{base}/messages": the conversation as alternating user/assistant messages,
// an extended-thinking budget from the reasoning effort, and up to four
// prompt-cache breakpoints. Pure: reads the request, never fails.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "provider-api/request.hpp"
#include "provider-api/settings.hpp"

namespace vesk::wire::messages {

inline constexpr std::uint32_t kDefaultMaxTokens = 4096;
inline constexpr std::uint32_t kThinkingReserve = 1024;
inline constexpr std::uint32_t kMinThinkingBudget = 1024;
inline constexpr int kCacheBreakpoints = 4;

nlohmann::ordered_json messages_body_with_cache(const provider_api::ModelRequest& request, bool stream,
                                                provider_api::PromptCacheTtl prompt_cache_ttl);

}  // namespace vesk::wire::messages
