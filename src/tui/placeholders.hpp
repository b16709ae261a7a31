// Stand-ins for parts of the application state whose own code comes later;
// each holds only what the application state, the reducer and the timer rule
// need today. The pickers and "@" file search come with the
// picker and completion work, the selection with the mouse work, rewind, plan
// review and the subagent record viewer with their own work, MCP status with
// the MCP client and the schedules with the scheduler. Each replaces its
// stand-in here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conversation/conversation.hpp"

namespace vesk::tui::pending {

struct Picker {
  enum class Kind : std::uint8_t { models, providers, mcp };
  Kind kind = Kind::models;
  std::string filter = {};
  std::size_t selected = 0;
};

// The "@" file mention at the cursor.
struct FileSearchState {
  std::string root;  // the working directory, byte for byte
  std::optional<std::string> mention;
  bool mention_active() const { return mention.has_value(); }
};

// Loading a subagent's recorded transcript (the record viewer keeps its own
// transcript and scroll beside it).
struct Recording {
  std::optional<std::size_t> scroll;
};

}  // namespace vesk::tui::pending

namespace vesk::tui {

// One configured MCP server as the MCP picker lists it.
struct McpServerStatus {
  std::string name;
  bool signed_in = false;
};

// Managing MCP servers (remove, enable, refresh) and signing in to one; the
// command layer implements them. Without them the picker's actions answer
// that the interface cannot do this.
class McpManage {
 public:
  virtual ~McpManage() = default;
};

class McpSignIn {
 public:
  virtual ~McpSignIn() = default;
};

// Repeated prompts: the instants at which each next fires. Shared with the
// slash commands; lock `mutex` for every read or change.
struct Schedules {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> next_firings;
};

}  // namespace vesk::tui
