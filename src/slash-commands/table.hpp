// The slash commands one session offers: the built-in commands plus the
// commands and skills that plugins contribute, and the prefix lookup the
// completion pop-up uses. Both front ends build their lists from it, the
// interface for /help and completion and the editor server for the commands
// it announces, so a name is qualified and ordered the same in each. Built
// once at start-up; never changes after.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::slash_commands {

// One command or skill a plugin contributes.
struct PluginCommand {
  std::string plugin;
  std::string name;
  std::string description;
  std::string file;  // the Markdown file whose body becomes the prompt
  bool skill = false;
  friend bool operator==(const PluginCommand&, const PluginCommand&) = default;
};

enum class Kind : std::uint8_t {
  subagents,
  help,
  clear,
  new_session,
  quit,
  effort,
  fast,
  model,
  provider,
  copy,
  export_file,
  mcp,
  plan,
  view_plan,
  loop,
};

// Running the row sends the body of `file` as a prompt.
struct PromptAction {
  std::string file;
  bool skill = false;
  friend bool operator==(const PromptAction&, const PromptAction&) = default;
};

using Action = std::variant<Kind, PromptAction>;

struct SlashCommand {
  std::string name;
  std::string description;
  Action action;
  std::optional<std::string> plugin;  // none for built-in rows
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

class SlashCommands {
 public:
  // The built-in rows alone.
  SlashCommands() : SlashCommands(std::vector<PluginCommand>{}) {}
  // A plugin name that two plugins share, or that a built-in row has, is
  // qualified as "plugin:name" so no row shadows another.
  explicit SlashCommands(std::vector<PluginCommand> plugin_commands);

  const std::vector<SlashCommand>& rows() const { return rows_; }
  // Rows whose name starts with `prefix` (case-sensitive), in table order.
  std::vector<const SlashCommand*> matching(std::string_view prefix) const;
  // The row named exactly `name`, if any.
  const SlashCommand* find(std::string_view name) const;

 private:
  std::vector<SlashCommand> rows_;
};

}  // namespace vesk::slash_commands
