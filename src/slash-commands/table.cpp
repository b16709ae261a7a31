/*
 * Builds the slash command table: built-in rows from a constant array, then one row per plugin
 * command with its name qualified on a clash, all sorted once. matching and find are linear scans
 * over the sorted rows.
 */
#include "slash-commands/table.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

namespace vesk::slash_commands {
namespace {

struct BuiltIn {
  const char* name;
  Kind kind;
  const char* description;
};

// Several names may share one Kind, as the three plan-view names do. The order of this array does
// not matter because the constructor sorts the rows.
constexpr BuiltIn kBuiltIns[] = {
    {"help", Kind::help, "list the commands"},
    {"subagents", Kind::subagents, "inspect running and completed subagents"},
    {"clear", Kind::clear, "clear the transcript on screen"},
    {"new", Kind::new_session, "start a new session — history, usage, and the transcript all reset"},
    {"effort", Kind::effort,
     "cycle the reasoning effort, or name one: low, medium, high, xhigh, max, ultra, default"},
    {"fast", Kind::fast, "toggle fast mode, or name a queue: fast, flex, off"},
    {"model", Kind::model, "pick a model from this provider, or name one to switch to it"},
    {"provider", Kind::provider, "pick which registered provider serves the next session, or name one"},
    {"copy", Kind::copy, "copy the last reply to the clipboard"},
    {"export", Kind::export_file, "write the messages so far to a file — `/export <path>`"},
    {"mcp", Kind::mcp, "manage the MCP servers, or `login <name>` to authorize a remote one"},
    {"plan", Kind::plan, "plan before building — `/plan <what to do>` starts the turn too"},
    {"loop", Kind::loop, "repeat a prompt on a timer — `/loop 5m <prompt>`, `/loop list`, `/loop stop <id>`"},
    {"view-plan", Kind::view_plan, "reopen the last plan, as a record"},
    {"show-plan", Kind::view_plan, "alias for /view-plan"},
    {"plan-view", Kind::view_plan, "alias for /view-plan"},
    {"quit", Kind::quit, "leave vesk"},
};

}  // namespace

SlashCommands::SlashCommands(std::vector<PluginCommand> plugin_commands) {
  rows_.reserve(std::size(kBuiltIns) + plugin_commands.size());
  for (const auto& b : kBuiltIns) rows_.push_back({b.name, b.description, b.kind, std::nullopt});
  const auto is_built_in = [](const std::string& name) {
    return std::any_of(std::begin(kBuiltIns), std::end(kBuiltIns), [&](const BuiltIn& b) { return name == b.name; });
  };
  // Bare names are counted across all plugins first, so a name two plugins share qualifies both
  // rows: "review" from a and b becomes "a:review" and "b:review".
  std::map<std::string, std::size_t> uses;
  for (const auto& c : plugin_commands) ++uses[c.name];
  for (auto& c : plugin_commands) {
    // A plugin name equal to a built-in name is qualified too, e.g. help from plugin p becomes
    // "p:help", so the built-in keeps the bare name.
    std::string name = uses[c.name] > 1 || is_built_in(c.name) ? fmt::format("{}:{}", c.plugin, c.name) : c.name;
    rows_.push_back({std::move(name), std::move(c.description), PromptAction{std::move(c.file), c.skill},
                     std::move(c.plugin)});
  }
  // Sorting on (has plugin, name) puts built-in rows first, then plugin rows, each group in byte
  // order of name. stable_sort keeps input order for equal keys.
  std::stable_sort(rows_.begin(), rows_.end(), [](const SlashCommand& a, const SlashCommand& b) {
    return std::forward_as_tuple(a.plugin.has_value(), a.name) < std::forward_as_tuple(b.plugin.has_value(), b.name);
  });
}

std::vector<const SlashCommand*> SlashCommands::matching(std::string_view prefix) const {
  std::vector<const SlashCommand*> found;
  for (const auto& row : rows_) {
    // An empty prefix matches every row, and matching is by bytes, so it is case-sensitive.
    if (std::string_view(row.name).starts_with(prefix)) found.push_back(&row);
  }
  return found;
}

const SlashCommand* SlashCommands::find(std::string_view name) const {
  // Returns the first row with exactly this name.
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const SlashCommand& row) { return row.name == name; });
  return it == rows_.end() ? nullptr : &*it;
}

}  // namespace vesk::slash_commands
