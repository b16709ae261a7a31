// The JSON a hook reads on standard input: compact, keys in a fixed order.
// No payload carries the text of the user's prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugin-api/context.hpp"
#include "protocol/message.hpp"
#include "protocol/tool.hpp"

namespace vesk::hooks {

// PreToolUse; PostToolUse adds `success` and, on an error, `error`.
std::string tool_payload(const plugin_api::ExtensionContext& ctx, std::string_view event,
                         const protocol::ToolCall& call, std::optional<std::optional<std::string>> finished = {});

// SessionStart, UserPromptSubmit; Stop adds `stop_reason`.
std::string turn_payload(const plugin_api::ExtensionContext& ctx, std::string_view event,
                         const protocol::TurnId& turn, const protocol::StopReason* stop = nullptr);

}  // namespace vesk::hooks
