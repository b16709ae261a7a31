/*
 * Builds the error into_terminal gives when a stream ends without a terminal item.
 */
#include "tool/stream.hpp"

namespace vesk::tool {

ToolError no_terminal_error() {
  return ToolError::custom("tool_stream_no_terminal", "tool stream ended without a terminal item");
}

}  // namespace vesk::tool
