/*
 * Tests the built-in tool list for each sandbox mode, and the registrations and gate behaviour of
 * install. switch_of builds a real SandboxSwitch, with a launcher taken from the build when
 * VESK_TEST_LAUNCHER is defined. Gate checks use fresh session and thread ids and a fixed call id.
 */
#include "tools/builtin.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool/dynamic.hpp"

namespace vesk::tools {
namespace {

using sandbox::SandboxMode;

sandbox::LaunchSettings settings() {
  sandbox::LaunchSettings s;
#ifdef VESK_TEST_LAUNCHER
  s.launcher = VESK_TEST_LAUNCHER;
#endif
  return s;
}

// Yields nullptr when the switch cannot be created; callers assert on it before use.
std::shared_ptr<sandbox::SandboxSwitch> switch_of(SandboxMode mode) {
  sandbox::SandboxPolicy policy;
  policy.mode = mode;
  auto made = sandbox::SandboxSwitch::create(policy, std::nullopt, settings());
  return made ? *made : nullptr;
}

std::vector<std::string> ids(const std::vector<std::shared_ptr<tool::ToolDyn>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->id());
  return out;
}

plugin_api::ExtensionContext gate_context() {
  return plugin_api::ExtensionContext(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
}

// Arguments default to an empty object. This is enough for the read-only gate, which decides by
// tool name.
protocol::ToolCall call_of(std::string name, nlohmann::ordered_json arguments = nlohmann::ordered_json::object()) {
  return protocol::ToolCall{.id = protocol::ToolCallId("c1"), .name = std::move(name), .arguments = std::move(arguments)};
}

TEST(BuiltinTools, ListFollowsTheSandboxMode) {
  auto read_only = switch_of(SandboxMode::read_only);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(ids(builtin_tools(*read_only, nullptr)),
            (std::vector<std::string>{"read_file", "list_dir", "grep", "bash"}));

  auto full = switch_of(SandboxMode::danger_full_access);
  ASSERT_TRUE(full);
  EXPECT_EQ(ids(builtin_tools(*full, nullptr)),
            (std::vector<std::string>{"read_file", "list_dir", "grep", "bash", "write_file", "edit", "apply_patch"}));

  auto confined = switch_of(SandboxMode::workspace_write);
  ASSERT_TRUE(confined);
  // workspace_write adds bash_unsandboxed only when the sandbox can really confine commands, so
  // the case is skipped where that is not possible.
  if (!confined->current()->confined()) GTEST_SKIP() << "bwrap cannot confine commands here";
  EXPECT_EQ(ids(builtin_tools(*confined, nullptr)),
            (std::vector<std::string>{"read_file", "list_dir", "grep", "bash", "bash_unsandboxed", "write_file",
                                      "edit", "apply_patch"}));
}

TEST(BuiltinTools, InstallRegistersContributorsAndGatesInOrder) {
  auto sandbox_switch = switch_of(SandboxMode::danger_full_access);
  ASSERT_TRUE(sandbox_switch);
  plugin_api::ExtensionRegistryBuilder builder;
  install(builder, sandbox_switch, nullptr, "/w");
  const auto registry = std::move(builder).build();
  ASSERT_EQ(registry.tool_contributors().size(), 1u);
  ASSERT_EQ(registry.context_contributors().size(), 1u);
  ASSERT_EQ(registry.gates().size(), 2u);

  const plugin_api::ExtensionContext ctx(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
  // Seven tools, because danger_full_access is not read_only and does not confine commands, so
  // bash_unsandboxed is absent. check_gates yields a refusal when any gate refuses and nothing
  // otherwise.
  EXPECT_EQ(ids(registry.tool_contributors()[0]->tools(ctx)).size(), 7u);
  EXPECT_FALSE(registry.check_gates(gate_context(), call_of("write_file", {{"path", "src/a.txt"}, {"content", "x"}})));
  // The credential gate comes first, so its refusal wins.
  EXPECT_TRUE(registry.check_gates(gate_context(), call_of("read_file", {{"path", "/home/u/.ssh/id_rsa"}})));
}

// The gate reads the mode at call time: after narrowing, a tool set built
// before still cannot write, bash still runs, and names match exactly.
TEST(BuiltinTools, ReadOnlyGateFollowsANarrowedSandbox) {
  auto sandbox_switch = switch_of(SandboxMode::danger_full_access);
  ASSERT_TRUE(sandbox_switch);
  plugin_api::ExtensionRegistryBuilder builder;
  install(builder, sandbox_switch, nullptr, "/w");
  const auto registry = std::move(builder).build();
  // Before narrowing, the read-only gate lets apply_patch through.
  EXPECT_FALSE(registry.check_gates(gate_context(), call_of("apply_patch")));

  ASSERT_TRUE(sandbox_switch->set(SandboxMode::read_only));
  for (const char* name : {"apply_patch", "write_file", "edit", "bash_unsandboxed"}) {
    // The registry was built before set(read_only), yet every writing tool is now refused with the
    // gate's text. "bash" still passes. "Edit" passes too, because names are compared exactly.
    EXPECT_EQ(registry.check_gates(gate_context(), call_of(name)), "the sandbox is read_only: nothing may be written") << name;
  }
  EXPECT_FALSE(registry.check_gates(gate_context(), call_of("bash", {{"command", "ls"}})));
  EXPECT_FALSE(registry.check_gates(gate_context(), call_of("Edit")));
}

}  // namespace
}  // namespace vesk::tools
