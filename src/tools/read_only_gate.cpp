#include "tools/read_only_gate.hpp"

#include <string>

namespace vesk::tools {

bool writes_files(std::string_view name) noexcept {
  return name == "edit" || name == "write_file" || name == "apply_patch" || name == "bash_unsandboxed";
}

plugin_api::ToolGate read_only_gate(std::function<bool()> sandbox_is_read_only) {
  return [read_only = std::move(sandbox_is_read_only)](const protocol::ToolCall& call) -> std::optional<std::string> {
    if (!writes_files(call.name) || !read_only()) return std::nullopt;
    return std::string(kReadOnlyRefusal);
  };
}

}  // namespace vesk::tools
