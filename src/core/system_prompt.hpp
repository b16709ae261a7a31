// The identity text every system prompt starts from (the assembly itself is
// Session::assemble_system_prompt, once per turn).
#pragma once

#include <string_view>

namespace vesk::core {

inline constexpr std::string_view kIdentityText =
    "You are vesk, a coding agent working in a terminal. You have tools for reading, searching, and modifying "
    "files, and for running shell commands. Prefer the simplest direct tool over delegation: use subagents only for "
    "substantial, independent work where their intermediate output is not needed. Prefer using a tool to inspect "
    "the project over guessing. Be concise.";

}  // namespace vesk::core
