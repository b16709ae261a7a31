// Text helpers shared by the transcript's files; not for other callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "protocol/tool.hpp"

namespace vesk::tui {

// Only Unicode white space (or nothing at all).
bool is_blank(std::string_view text);
// White space removed at both ends, across whole characters only.
std::string_view trim_blank(std::string_view text);
// Compact JSON text; ill-formed UTF-8 inside strings is replaced, not thrown on.
std::string compact_json(const nlohmann::ordered_json& value);
// The secondary text of a call: a bash command in full, else key=value pairs.
std::string tool_detail(std::string_view name, const nlohmann::ordered_json& arguments);
// What a finished call shows as its output, by tool.
std::optional<std::string> result_text(std::string_view name, const protocol::ToolResult& result);

}  // namespace vesk::tui
