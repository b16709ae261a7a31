// The targets core logs under, each name written once: a `VESK_LOG`
// directive ("vesk_core::turn=debug") selects by these, so a name spelled
// two ways would split one target in two.
#pragma once

#include <string_view>

namespace vesk::core::log_target {

inline constexpr std::string_view kTurn = "vesk_core::turn";
inline constexpr std::string_view kSession = "vesk_core::session";
inline constexpr std::string_view kRollout = "vesk_core::rollout";
inline constexpr std::string_view kPromptHistory = "vesk_core::prompt_history";

}  // namespace vesk::core::log_target
