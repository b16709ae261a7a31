// The identity text every system prompt starts from, and the fallback
// environment description used when the composition gives none.
#pragma once

#include <string>
#include <string_view>

#include "paths/abs_path.hpp"

namespace vesk::core {

inline constexpr std::string_view kIdentityText =
    "You are vesk, a coding agent working in a terminal. You have tools for reading, searching, and modifying "
    "files, and for running shell commands. Prefer the simplest direct tool over delegation: use subagents only for "
    "substantial, independent work where their intermediate output is not needed. Prefer using a tool to inspect "
    "the project over guessing. Be concise.";

std::string basic_environment(const paths::AbsPath& root, const paths::AbsPath& cwd);

}  // namespace vesk::core
