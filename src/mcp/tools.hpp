// MCP servers as a tool contributor. Nothing starts until the first listing:
// then every server is connected and asked for its tools at once, each on a
// thread of its own, and the listing waits for all of them. A server that
// fails loses only its own tools. Each listed tool becomes an McpTool whose
// id joins plugin, server and remote name with colons.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server.hpp"
#include "plugin-api/contributors.hpp"
#include "plugin-api/registry.hpp"
#include "plugin/resolve.hpp"
#include "support/thread_start.hpp"
#include "tool/dynamic.hpp"

namespace vesk::mcp {

inline constexpr std::string_view kNoDescription = "An MCP tool. The server provided no description.";

// What a successful call gives: the tool's id and the result's content blocks.
struct McpToolOutput {
  std::string tool;
  std::vector<support::JsonValue> content;

  std::vector<protocol::ContentBlock> render() const;
};

class McpTool final : public tool::ToolDyn {
 public:
  McpTool(std::shared_ptr<McpServer> server, RemoteTool remote, std::uint64_t call_timeout_ms);

  tool::ToolId id() const override { return id_; }
  std::string description(const tool::ListToolsContext&) const override { return description_; }
  tool::ToolCapabilities capabilities() const override;
  tool::ApprovalRequirement call_approval(const paths::AbsPath&, const support::JsonValue&) const override {
    return tool::ApprovalRequirement::ByPolicy;
  }
  bool should_list(const tool::ListToolsContext&) const override { return true; }
  support::JsonValue input_schema() const override { return schema_; }
  std::expected<tool::TypedToolOutput, tool::ToolError> call(tool::ToolCallContext ctx,
                                                             support::JsonValue arguments) const override;

 private:
  std::shared_ptr<McpServer> server_;
  std::string remote_name_;
  std::string id_;
  std::string description_;
  support::JsonValue schema_;
  std::uint64_t call_timeout_ms_;
};

class McpTools final : public plugin_api::ToolContributor {
 public:
  McpTools(std::vector<std::shared_ptr<McpServer>> servers, McpOptions options,
           support::ThreadStarter start_thread = support::start_thread);

  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext& ctx) override;

 private:
  std::vector<std::shared_ptr<tool::ToolDyn>> discover();

  std::vector<std::shared_ptr<McpServer>> servers_;
  McpOptions options_;
  support::ThreadStarter start_thread_;
  std::once_flag once_;
  std::vector<std::shared_ptr<tool::ToolDyn>> tools_;
};

// Registers one McpTools for the enabled servers: plugin servers first, in
// plugin order, then the configured ones. With none, nothing is registered.
void install_with_servers(plugin_api::ExtensionRegistryBuilder& builder,
                          const std::vector<plugin::ResolvedPlugin>& plugins,
                          std::vector<plugin::ResolvedMcpServer> configured, McpOptions options);

}  // namespace vesk::mcp
