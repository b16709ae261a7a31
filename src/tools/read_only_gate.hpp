// The read-only gate: while the session's sandbox is read_only it refuses the
// tools that write (edit, write_file, apply_patch, bash_unsandboxed), also
// those of a tool set built before the sandbox narrowed. The installer hands
// it a question about the sandbox, asked anew at every call.
#pragma once

#include <functional>
#include <string_view>

#include "plugin-api/registry.hpp"

namespace vesk::tools {

inline constexpr std::string_view kReadOnlyRefusal = "the sandbox is read_only: nothing may be written";

// Whether a call of the tool named `name` writes (exact, case-sensitive names).
bool writes_files(std::string_view name) noexcept;

plugin_api::ToolGate read_only_gate(std::function<bool()> sandbox_is_read_only);

}  // namespace vesk::tools
