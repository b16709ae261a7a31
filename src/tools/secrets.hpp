// The credential gate: a tool gate that refuses any call whose arguments name
// a credential file, a private key, an environment file, a credential
// directory, vesk's own secret files or a process's environment. It judges
// the words of every text in the arguments; for the last two it also follows
// the word to its canonical path, so a link to a secret is refused like the
// secret. The composition installs it before every other gate.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "plugin-api/registry.hpp"
#include "protocol/tool.hpp"

namespace vesk::tools::secrets {

// What the gate knows about the process; from_process() for real use, filled
// by hand in tests.
struct Environment {
  std::optional<std::string> home_dir;   // the user's home directory
  std::optional<std::string> vesk_home;  // vesk_home() as it was when the gate was made
  // Relative words are taken relative to this directory (the workspace root).
  std::optional<std::string> base_dir;

  // The process's home, vesk_home() and `base_dir` (the current directory when empty).
  static Environment from_process(std::optional<std::string> base_dir = std::nullopt);
};

// VESK_HOME when it is set, valid UTF-8 and not blank (used untrimmed); else
// the home directory (vesk::support::home_dir) joined with ".vesk"; none without one.
std::optional<std::string> vesk_home();

// Walks `value` depth first in document order and fills `slot` with the
// refusal of the first offending word; object keys are not scanned.
void walk_strings(const nlohmann::ordered_json& value, std::optional<std::string>& slot, const Environment& env);

// The refusal of one call, or nothing to let it run.
std::optional<std::string> check(const protocol::ToolCall& call, const Environment& env);

// The gate as the extension registry holds it.
plugin_api::ToolGate credential_gate(Environment env);

}  // namespace vesk::tools::secrets
