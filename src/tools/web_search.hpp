// web_search: the tool through which the model looks things up on the public
// web, by handing the query to its vendor's hosted search. It exists only when
// the configured provider offers a search backend: install_web_search adds its
// contributor to the registry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin-api/registry.hpp"
#include "support/json_fwd.hpp"
#include "tool/dynamic.hpp"
#include "tools/web_search_backend.hpp"

namespace vesk::tools::web_search {

struct WebSearchArgs {
  std::string query;
  std::vector<std::string> allowed_domains;

  static tool::ArgsSchema schema();
};

vesk::support::json::Read<void> read_json(const vesk::support::json::Node& node, WebSearchArgs& out);

struct WebSearchOutput {
  std::string query;
  std::string summary;
  std::vector<WebSearchCitation> citations;

  std::vector<protocol::ContentBlock> render() const;
};

void write_json(vesk::support::json::Writer& w, const WebSearchOutput& out);

class WebSearch {
 public:
  using Args = WebSearchArgs;
  using Output = WebSearchOutput;
  static constexpr std::string_view kId = "web_search";

  explicit WebSearch(std::shared_ptr<const WebSearchBackend> backend) : backend_(std::move(backend)) {}

  std::string description(const tool::ListToolsContext& ctx) const;
  tool::ToolCapabilities capabilities() const;
  tool::ToolResultOf<WebSearchOutput> run(WebSearchArgs args, tool::ToolCallContext ctx) const;

 private:
  std::shared_ptr<const WebSearchBackend> backend_;
};

// The contributor offering one WebSearch over its backend.
class WebSearchTool final : public plugin_api::ToolContributor {
 public:
  explicit WebSearchTool(std::shared_ptr<const WebSearchBackend> backend) : backend_(std::move(backend)) {}
  std::vector<std::shared_ptr<tool::ToolDyn>> tools(const plugin_api::ExtensionContext& ctx) override;

 private:
  std::shared_ptr<const WebSearchBackend> backend_;
};

void install_web_search(plugin_api::ExtensionRegistryBuilder& builder, std::shared_ptr<const WebSearchBackend> backend);

}  // namespace vesk::tools::web_search
