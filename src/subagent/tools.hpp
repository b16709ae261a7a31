// What the model of a parent session gets from the subagent host: the
// spawn_agent and collect_agent tools, and CompletedReports, which hands the
// reports of finished subagents nobody collected to the next model call as a
// context message (so they stay in the transcript and survive a resume).
// Neither tool is offered before a builder is attached, nor inside a child.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugin-api/contributors.hpp"
#include "plugin-api/registry.hpp"
#include "subagent/host.hpp"
#include "support/json_fwd.hpp"
#include "tool/dynamic.hpp"

namespace vesk::subagent {

struct SpawnAgentArgs {
  std::string task;
  std::optional<std::string> title;
  bool wait = false;
  static tool::ArgsSchema schema();
};
struct CollectAgentArgs {
  std::optional<std::string> agent_id;
  std::optional<std::uint64_t> timeout_ms;
  static tool::ArgsSchema schema();
};
support::json::Read<void> read_json(const support::json::Node& node, SpawnAgentArgs& out);
support::json::Read<void> read_json(const support::json::Node& node, CollectAgentArgs& out);

struct ReportedAgent {
  std::string agent_id;
  std::string status;
  std::string summary;
  std::uint64_t tokens = 0;
  static ReportedAgent of(const AgentReport& report);
  std::string text() const;
  bool operator==(const ReportedAgent&) const = default;
};
void write_json(support::json::Writer& w, const ReportedAgent& out);

struct SpawnAgentOutput {
  struct Started {
    std::string agent_id;
  };
  std::variant<Started, ReportedAgent> value;
  std::vector<protocol::ContentBlock> render() const;
};
void write_json(support::json::Writer& w, const SpawnAgentOutput& out);

struct CollectAgentOutput {
  std::vector<ReportedAgent> agents;
  std::vector<std::string> pending;
  bool timed_out = false;
  std::vector<protocol::ContentBlock> render() const;
};
void write_json(support::json::Writer& w, const CollectAgentOutput& out);

class SpawnAgent {
 public:
  using Args = SpawnAgentArgs;
  using Output = SpawnAgentOutput;
  static constexpr std::string_view kId = "spawn_agent";
  SpawnAgent(std::shared_ptr<SubagentHost> host, plugin_api::ExtensionContext ctx)
      : host_(std::move(host)), ctx_(std::move(ctx)) {}
  std::string description(const tool::ListToolsContext&) const;
  tool::ToolCapabilities capabilities() const;
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext call) const;

 private:
  std::shared_ptr<SubagentHost> host_;
  plugin_api::ExtensionContext ctx_;
};

class CollectAgent {
 public:
  using Args = CollectAgentArgs;
  using Output = CollectAgentOutput;
  static constexpr std::string_view kId = "collect_agent";
  CollectAgent(std::shared_ptr<SubagentHost> host, plugin_api::ExtensionContext ctx)
      : host_(std::move(host)), ctx_(std::move(ctx)) {}
  std::string description(const tool::ListToolsContext&) const;
  tool::ToolCapabilities capabilities() const;
  tool::ToolResultOf<Output> run(Args args, tool::ToolCallContext call) const;

 private:
  std::shared_ptr<SubagentHost> host_;
  plugin_api::ExtensionContext ctx_;
};

class SubagentTools final : public plugin_api::ToolContributor {
 public:
  explicit SubagentTools(std::shared_ptr<SubagentHost> host) : host_(std::move(host)) {}
  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext& ctx) override;

 private:
  std::shared_ptr<SubagentHost> host_;
};

class CompletedReports final : public plugin_api::ContextContributor {
 public:
  explicit CompletedReports(std::shared_ptr<SubagentHost> host) : host_(std::move(host)) {}
  std::vector<plugin_api::ContextFragment> contribute_step_context(const plugin_api::ExtensionContext& ctx) override;

 private:
  std::shared_ptr<SubagentHost> host_;
};

// Registers the report contributor and the tools; the caller attaches the
// parent's session builder to the host it gets back.
std::shared_ptr<SubagentHost> install(plugin_api::ExtensionRegistryBuilder& builder,
                                      config_types::SubagentLimits limits);

}  // namespace vesk::subagent
