// The words the command line reads into enumerations: the readers of
// `--approval` and `--sandbox`, and the four closed value sets (exec formats,
// MCP policies, transports, scopes) with the help line of each word. Used by
// the definition, the help text and the record builders.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config-types/vocabulary.hpp"

namespace vesk::cli {

// The configuration's approval policy and sandbox mode (`auto_` is the word "auto").
using config_types::ApprovalPolicy;
using config_types::SandboxMode;

// `exec --approval`: exactly "on-request", "accept-edits", "auto",
// "on-failure" or "never" (case matters, no trimming, no underscore forms).
std::expected<ApprovalPolicy, std::string> parse_approval(std::string_view text);

// `--sandbox` / `VESK_SANDBOX`: each mode with underscores or hyphens, exactly.
std::expected<SandboxMode, std::string> parse_sandbox_mode(std::string_view text);

enum class ExecFormat : std::uint8_t { text, json };
enum class McpPolicy : std::uint8_t { merge, client_only };
enum class McpTransportArg : std::uint8_t { stdio, http, sse };
enum class McpScope : std::uint8_t { user, project };

// A word of a value set and its line in the long help.
struct ValueWord {
  std::string_view word;
  std::string_view help;
};

inline constexpr std::array<ValueWord, 2> kExecFormatWords = {{
    {"text", "Human-readable text, optionally streamed when connected to a terminal"},
    {"json", "A single JSON object written to stdout after the turn completes"},
}};
inline constexpr std::array<ValueWord, 2> kMcpPolicyWords = {{
    {"merge", "Merge trusted configured servers with the client list"},
    {"client-only", "Install only the servers supplied with each session request"},
}};
inline constexpr std::array<ValueWord, 3> kMcpTransportWords = {{
    {"stdio", "Run a program here and speak over its stdin and stdout"},
    {"http", "Connect to a URL with the streamable HTTP transport"},
    {"sse", "Connect to a URL with the older HTTP+SSE transport"},
}};
inline constexpr std::array<ValueWord, 2> kMcpScopeWords = {{
    {"user", "Your own directory: available in every project"},
    {"project", "`.vesk/.mcp.json` in this project, shared with whoever clones it"},
}};

constexpr std::string_view word(ExecFormat v) { return kExecFormatWords[static_cast<std::size_t>(v)].word; }
constexpr std::string_view word(McpPolicy v) { return kMcpPolicyWords[static_cast<std::size_t>(v)].word; }
constexpr std::string_view word(McpTransportArg v) { return kMcpTransportWords[static_cast<std::size_t>(v)].word; }
constexpr std::string_view word(McpScope v) { return kMcpScopeWords[static_cast<std::size_t>(v)].word; }

// The member of a value set whose word is exactly `text`; the index into its
// word table, or -1.
template <std::size_t N>
constexpr int find_word(const std::array<ValueWord, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i].word == text) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace vesk::cli
