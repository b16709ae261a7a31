// Stand-ins for the MCP state of the application whose own code comes with
// the interface's MCP sign-in work: each holds only what the MCP picker and
// its actions need today, and is replaced here.
#pragma once

#include <string>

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
