// The tool interface as the extension interfaces name it. Contributors hand
// tools to the core and hear about their failures, but never call them, so a
// declaration is all this component needs.
#pragma once

namespace vesk::tool {
class ToolDyn;
class ToolError;
}  // namespace vesk::tool
