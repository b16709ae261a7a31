// Stand-ins for parts of the application state whose own code comes later;
// each holds only what the application state, the reducer and the timer rule
// need today. The selection comes with the mouse work, rewind, plan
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

struct Selection {
  bool active = false;
};

// The open rewind flow: the turns it offers and the files the chosen one would put back.
struct Rewind {
  std::vector<conversation::RewindPoint> points;
  std::vector<std::string> changed_files;
  // Whether there is anything to go back to.
  bool offer(std::vector<conversation::RewindPoint> offered) {
    points = std::move(offered);
    return !points.empty();
  }
  void preview(std::vector<std::string> files) { changed_files = std::move(files); }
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

}  // namespace vesk::tui
