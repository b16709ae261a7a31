#include "mcp/tools.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "mcp/test_peer.hpp"
#include "plugin-api/registry.hpp"

namespace vesk::mcp {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

struct ToolsTempDir {
  fs::path path;
  ToolsTempDir() {
    char tmpl[] = "/tmp/vesk-mcp-tools-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ToolsTempDir() { fs::remove_all(path); }
};

tool::ToolCallContext call_context(std::optional<std::uint64_t> limit = std::nullopt) {
  return tool::ToolCallContext{limit, protocol::ToolCallId("c"), *paths::AbsPath::try_from("/"), {}};
}

plugin_api::ExtensionContext any_context() {
  return plugin_api::ExtensionContext(protocol::SessionId::new_v7(), protocol::ThreadId::new_v7());
}

struct CountingStarter {
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  support::ThreadStarter starter() {
    return [count = started](std::string_view name, support::ThreadBody body) {
      ++*count;
      return support::start_thread(name, std::move(body));
    };
  }
};

std::vector<std::string> ids_of(const std::vector<std::shared_ptr<tool::ToolDyn>>& tools) {
  std::vector<std::string> ids;
  for (const auto& t : tools) ids.push_back(t->id());
  return ids;
}

TEST(McpInstall, DisabledServersRegisterNothing) {
  ToolsTempDir dir;
  plugin_api::ExtensionRegistryBuilder builder;
  auto off = testing::scripted_peer(dir.path, "legacy");
  off.disabled = true;
  plugin::ResolvedPlugin p{.name = "p", .version = {}, .description = {}, .root = *paths::AbsPath::try_from("/"),
                           .skills = {}, .commands = {}, .hooks = {}, .mcp_servers = {off}, .unimplemented = {}, .scope = plugin::PluginScope::User, .native = true};
  install_with_servers(builder, {p}, {off}, McpOptions{});
  auto registry = std::move(builder).build();
  EXPECT_TRUE(registry.tool_contributors().empty());
  EXPECT_FALSE(fs::exists(dir.path / "starts"));
}

TEST(McpTools, ListsEveryServersToolsInServerOrderOnce) {
  ToolsTempDir slow_dir, fast_dir, broken_dir;
  // The first server answers late; its tools still come first.
  auto slow = testing::scripted_peer(slow_dir.path, "silent", "slow");
  auto fast = testing::scripted_peer(fast_dir.path, "modern", "fast");
  auto broken = testing::scripted_peer(broken_dir.path, "refuse", "broken");
  std::vector<std::shared_ptr<McpServer>> servers;
  for (const auto& entry : {slow, broken, fast}) servers.push_back(std::make_shared<McpServer>(entry, McpOptions{8000, 5000}));
  CountingStarter counter;
  McpTools contributor(servers, McpOptions{8000, 5000}, counter.starter());
  auto tools = contributor.tools(any_context());
  EXPECT_EQ(ids_of(tools), (std::vector<std::string>{"local:slow:echo", "local:slow:bare", "local:slow:nulls",
                                                     "local:fast:echo", "local:fast:bare", "local:fast:nulls"}));
  EXPECT_EQ(*counter.started, 3);
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[1]->description({}), kNoDescription);
  EXPECT_EQ(tools[2]->description({}), kNoDescription);
  EXPECT_TRUE(tools[2]->input_schema()->is_null());
  EXPECT_EQ(tools[0]->capabilities(),
            (tool::ToolCapabilities{5000, false, tool::ApprovalRequirement::ByPolicy, tool::ToolKind::Execute}));
  // A second listing contacts nobody.
  auto again = contributor.tools(any_context());
  EXPECT_EQ(ids_of(again), ids_of(tools));
  EXPECT_EQ(*counter.started, 3);
  EXPECT_EQ(testing::received_lines(broken_dir.path).size(), 1u);
}

struct CallCase {
  std::string tool;
  ordered_json arguments;
  std::vector<std::string> blocks;  // on success
  std::string error;                // otherwise
};

TEST(McpToolCall, TurnsResultsIntoOutputsAndErrors) {
  ToolsTempDir dir;
  auto server = std::make_shared<McpServer>(testing::scripted_peer(dir.path, "modern"), McpOptions{});
  const std::vector<CallCase> cases = {
      {"echo", {{"text", "grüße"}}, {"grüße", "[image content omitted]", "[unrecognized content omitted]"}, ""},
      {"fail", ordered_json::object(), {}, "mcp_tool_error: a\nb"},
      {"more", ordered_json::object(), {}, "mcp_call_failed: MCP tool `more` on server `peer` asked for more input, which vesk does not provide"},
      {"echo", ordered_json::array(), {}, "invalid arguments for `local:peer:echo`: invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + c.arguments.dump());
    McpTool t(server, RemoteTool{c.tool, "", ordered_json::object()}, 5000);
    auto out = t.call(call_context(), c.arguments);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << fmt::format("{}", out.error());
      std::vector<std::string> texts;
      for (const auto& b : out->content) texts.push_back(std::get<protocol::ContentBlock::Text>(b.value).text);
      EXPECT_EQ(texts, c.blocks);
      EXPECT_EQ((*out->value)["tool"], "local:peer:" + c.tool);
      EXPECT_EQ((*out->value)["content"].size(), 3u);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(fmt::format("{}", out.error()), c.error);
    }
  }
}

TEST(McpToolCall, ShorterCallLimitShortensTheRequest) {
  ToolsTempDir dir;
  auto server = std::make_shared<McpServer>(testing::scripted_peer(dir.path, "legacy"), McpOptions{});
  McpTool t(server, RemoteTool{"slow", "", ordered_json::object()}, 60000);
  auto out = t.call(call_context(300), ordered_json::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(fmt::format("{}", out.error()),
            "mcp_call_failed: the server answered `tools/call` with an unusable result: no answer within 300ms");
}

}  // namespace
}  // namespace vesk::mcp
