// The state shared by the model, provider and MCP server pickers: what was
// typed since the picker opened, the highlighted row and which list it
// chooses from. The rows themselves are the App's lists, filtered on use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk::tui {

struct Picker {
  enum class Kind : std::uint8_t { models = 0, providers = 1, mcp = 2 };
  Kind kind = Kind::models;
  std::string filter = {};
  // Into the filtered rows; clamped to the last row wherever it is used, and
  // kept when the filter changes.
  std::size_t selected = 0;
};

}  // namespace vesk::tui
