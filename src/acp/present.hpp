// How a tool call is shown in an editor: a title, a kind (which picks the
// editor's icon and grouping) and the files it touches, derived from the
// tool's name and arguments alone, so MCP and plugin tools of any name get a
// sensible entry without the server knowing them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tool.hpp"

namespace vesk::acp {

enum class PresentedKind : std::uint8_t { read, edit, delete_, move, search, execute, fetch, think, other };

// The protocol word of the kind ("read", "edit", "delete", …).
std::string_view kind_word(PresentedKind kind);

struct Presented {
  std::string title;
  std::vector<std::string> paths;  // at most two
  PresentedKind kind = PresentedKind::other;
};

// `cwd` is the session's working directory, for relative paths.
Presented describe(const protocol::ToolCall& call, std::string_view cwd);

}  // namespace vesk::acp
