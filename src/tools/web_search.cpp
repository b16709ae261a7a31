/*
 * Implements the web_search tool: its argument schema and reading, a run that hands a non-blank
 * query to the backend, and two views of the result. run trims the query only to test for
 * emptiness and passes the query and domains on unchanged. It checks cancellation before it looks
 * at the answer and maps backend errors to search_failed. render builds the text the model reads
 * and write_json the structured value. WebSearchTool wraps one WebSearch over a shared backend,
 * and install_web_search registers that contributor.
 */
#include "tools/web_search.hpp"

#include <fmt/format.h>

#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace vesk::tools::web_search {

namespace {

namespace json = vesk::support::json;

}  // namespace

tool::ArgsSchema WebSearchArgs::schema() {
  return {.title = "WebSearchArgs",
          .properties = {
              tool::text_property("query", "What to search for, as a natural-language query."),
              tool::text_list_property("allowed_domains",
                                       "Restrict the search to these domains, e.g. `[\"docs.python.org\"]`."),
          }};
}

json::Read<void> read_json(const json::Node& node, WebSearchArgs& out) {
  // query must be present, and allowed_domains becomes an empty list when absent. The shape name
  // appears in errors about array-form arguments, such as a wrong element count.
  return json::read_record(
      node, tool::args_shape("struct WebSearchArgs"),
      {json::required("query", out.query), json::defaulted("allowed_domains", out.allowed_domains)});
}

std::vector<protocol::ContentBlock> WebSearchOutput::render() const {
  std::string out = summary;
  // Without citations the text is the summary alone. Otherwise each source gets one line: "- title
  // — url" when it has a title and "- url" when it does not.
  if (!citations.empty()) {
    out += "\n\nSources:\n";
    for (const WebSearchCitation& c : citations) {
      if (c.title) {
        out += fmt::format("- {} \u2014 {}\n", *c.title, c.url);
      } else {
        out += fmt::format("- {}\n", c.url);
      }
    }
  }
  return tool::text_content(std::move(out));
}

void write_json(json::Writer& w, const WebSearchOutput& out) {
  w.begin_object();
  json::write_field(w, "query", out.query);
  json::write_field(w, "summary", out.summary);
  w.key("citations");
  w.begin_array();
  for (const WebSearchCitation& c : out.citations) {
    w.begin_object();
    json::write_field(w, "url", c.url);
    // An absent title is still written, as null, so every citation object carries both keys.
    json::write_field(w, "title", c.title);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string WebSearch::description(const tool::ListToolsContext&) const {
  return "Search the web for current information from outside this workspace \u2014 releases, documentation, "
         "announcements, error messages, anything published after the model's training cut-off. Returns a summary "
         "with source URLs. Prefer this over shelling out to `curl` for anything on the public web.";
}

tool::ToolCapabilities WebSearch::capabilities() const {
  return {.timeout_ms = std::nullopt,
          .read_only = false,
          .approval = tool::ApprovalRequirement::ByPolicy,
          .kind = tool::ToolKind::Network};
}

tool::ToolResultOf<WebSearchOutput> WebSearch::run(WebSearchArgs args, tool::ToolCallContext ctx) const {
  // The trim is only for this check: the backend receives the query with its surrounding
  // whitespace, as in " rust release ".
  if (vesk::support::utf8::trim_white_space(args.query).empty()) {
    return std::unexpected(tool::ToolError::invalid_arguments(std::string(kId), "`query` must not be empty"));
  }
  auto answer = backend_->search(args.query, args.allowed_domains, ctx.cancel);
  // Cancellation is tested before the answer, so a backend that fails once cancelled yields the
  // cancelled error rather than search_failed.
  if (ctx.cancelled()) return std::unexpected(tool::ToolError::cancelled());
  // The backend error's message is kept and prefixed with the search_failed code.
  if (!answer) return std::unexpected(tool::ToolError::custom("search_failed", answer.error().message()));
  return WebSearchOutput{std::move(args.query), std::move(answer->text), std::move(answer->citations)};
}

std::vector<std::shared_ptr<tool::ToolDyn>> WebSearchTool::tools(const plugin_api::ExtensionContext&) {
  // Each call builds a new WebSearch that shares this contributor's backend.
  return {tool::into_dyn(WebSearch(backend_))};
}

void install_web_search(plugin_api::ExtensionRegistryBuilder& builder,
                        std::shared_ptr<const WebSearchBackend> backend) {
  builder.add_tool_contributor(std::make_shared<WebSearchTool>(std::move(backend)));
}

}  // namespace vesk::tools::web_search
