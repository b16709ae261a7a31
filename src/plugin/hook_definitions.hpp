// Hooks as plugins declare them: the events, one declared command ready to
// run, the matcher rule, and the reader of a hooks document. The runner
// (hooks/) runs them; the trust store lists them as a plugin's programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paths/abs_path.hpp"
#include "plugin/file_pins.hpp"
#include "support/json_node.hpp"

namespace vesk::plugin {

class HookEvent {
 public:
  enum class Kind : std::uint8_t { SessionStart, UserPromptSubmit, PreToolUse, PostToolUse, Stop, Unsupported };

  // Exact, case-sensitive; any other text is Unsupported with that text.
  static HookEvent parse(std::string_view text);
  static HookEvent of(Kind kind);

  Kind kind() const { return kind_; }
  bool supported() const { return kind_ != Kind::Unsupported; }
  // The event's name; for Unsupported, the name as written.
  std::string_view text() const;

  bool operator==(const HookEvent&) const = default;

 private:
  Kind kind_ = Kind::Unsupported;
  std::string unsupported_;
};

struct ResolvedHook {
  std::string plugin;
  HookEvent event;
  std::string command;  // never empty, not trimmed
  std::string matcher;  // as written
  paths::AbsPath root;
  std::optional<std::uint64_t> timeout;  // seconds
  FilePins pins = {};                    // the program files it runs, as trusted
  bool from_project = false;             // its plugin was found in the project

  // Whether the hook applies to a tool of that name.
  bool matches(std::string_view tool_name) const;
};

// The hooks of one document, in event-name byte order, then document order.
// A document of the wrong shape anywhere gives none.
std::vector<ResolvedHook> hooks_from_document(const support::json::Node& document, const std::string& plugin,
                                              const paths::AbsPath& root);

}  // namespace vesk::plugin
