#include "tools/read_only_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace vesk::tools {
namespace {

protocol::ToolCall call_named(std::string name) {
  return protocol::ToolCall{protocol::ToolCallId("c"), std::move(name), {}};
}

TEST(ReadOnlyGate, RefusesWritingToolsOnlyWhileReadOnly) {
  std::atomic<bool> read_only{false};
  auto gate = read_only_gate([&] { return read_only.load(); });
  EXPECT_EQ(gate(call_named("apply_patch")), std::nullopt);
  read_only = true;  // the session narrowed after its tool set was built
  for (const char* name : {"edit", "write_file", "apply_patch", "bash_unsandboxed"}) {
    EXPECT_EQ(gate(call_named(name)), "the sandbox is read_only: nothing may be written") << name;
  }
  for (const char* name : {"bash", "read_file", "grep", "list_dir", "Edit", "web_search"}) {
    EXPECT_EQ(gate(call_named(name)), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace vesk::tools
