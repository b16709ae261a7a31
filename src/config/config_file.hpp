// ConfigFile: the record of one configuration file (managed, user or project)
// exactly as written — every key optional, no defaults, no ranges. The loader
// merges the records of the layers into Config; the editor server and the
// terminal interface read one, change a few keys and render it back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config-types/directory_override.hpp"
#include "config-types/provider_declaration.hpp"
#include "config-types/vocabulary.hpp"
#include "paths/abs_path.hpp"

namespace vesk::config {

using config_types::ApprovalPolicy;
using config_types::DirectoryOverride;
using config_types::ProviderDeclaration;
using config_types::SandboxMode;

struct SandboxWorkspaceWriteFile {
  std::optional<bool> auto_approve_bash = std::nullopt;
  std::optional<bool> network_access = std::nullopt;
  std::vector<paths::AbsPath> writable_roots = {};  // absent and empty are the same
  bool operator==(const SandboxWorkspaceWriteFile&) const = default;
};

struct CompactionFile {
  std::optional<std::uint8_t> trigger_percent = std::nullopt;
  std::optional<std::uint64_t> keep_recent_messages = std::nullopt;
  std::optional<std::uint32_t> context_window = std::nullopt;
  bool operator==(const CompactionFile&) const = default;
};

struct CheckpointFile {
  std::optional<bool> enabled = std::nullopt;
  std::optional<std::uint32_t> keep_days = std::nullopt;
  std::optional<std::uint32_t> max_tree_mb = std::nullopt;
  bool operator==(const CheckpointFile&) const = default;
};

struct PluginsFile {
  std::optional<std::uint64_t> hook_timeout_millis = std::nullopt;
  std::optional<std::uint64_t> mcp_startup_timeout_millis = std::nullopt;
  std::optional<std::uint64_t> mcp_call_timeout_millis = std::nullopt;
  bool operator==(const PluginsFile&) const = default;
};

struct SubagentsFile {
  std::optional<std::uint8_t> max_concurrent = std::nullopt;
  std::optional<std::uint64_t> timeout_millis = std::nullopt;
  std::optional<std::uint64_t> collect_timeout_millis = std::nullopt;
  bool operator==(const SubagentsFile&) const = default;
};

struct BackgroundFile {
  std::optional<std::uint8_t> max_concurrent = std::nullopt;
  std::optional<std::uint64_t> output_bytes = std::nullopt;
  std::optional<std::uint64_t> kill_grace_millis = std::nullopt;
  bool operator==(const BackgroundFile&) const = default;
};

struct MemoryFile {
  std::optional<paths::AbsPath> dir = std::nullopt;
  std::optional<std::uint32_t> summary_max_bytes = std::nullopt;
  std::optional<std::uint32_t> entry_max_bytes = std::nullopt;
  bool operator==(const MemoryFile&) const = default;
};

struct SkillsFile {
  std::vector<std::string> disabled = {};  // as written; judged after the merge
  bool operator==(const SkillsFile&) const = default;
};

struct GuardianFile {
  std::optional<bool> enabled = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> reasoning_effort = std::nullopt;  // a word, parsed after the merge
  bool operator==(const GuardianFile&) const = default;
};

// The twenty keys in their declared order, which is also the writer's order.
struct ConfigFile {
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::optional<ApprovalPolicy> approval_policy = std::nullopt;
  std::optional<bool> require_plan_approval = std::nullopt;
  std::optional<SandboxMode> sandbox_mode = std::nullopt;
  std::optional<SandboxWorkspaceWriteFile> sandbox_workspace_write = std::nullopt;
  std::optional<std::string> instructions = std::nullopt;
  std::optional<std::uint32_t> max_output_tokens = std::nullopt;
  std::optional<std::string> reasoning_effort = std::nullopt;
  std::optional<CompactionFile> compaction = std::nullopt;
  std::optional<CheckpointFile> checkpoints = std::nullopt;
  std::optional<PluginsFile> plugins = std::nullopt;
  std::optional<SubagentsFile> subagents = std::nullopt;
  std::optional<BackgroundFile> background = std::nullopt;
  std::optional<MemoryFile> memory = std::nullopt;
  std::optional<SkillsFile> skills = std::nullopt;
  std::optional<GuardianFile> guardian = std::nullopt;
  std::optional<std::uint64_t> model_catalog_ttl_seconds = std::nullopt;
  // Keyed by provider name in ascending byte order; `name` of each entry is
  // left empty by the reader (the key is the name).
  std::map<std::string, ProviderDeclaration, std::less<>> providers = {};
  std::vector<DirectoryOverride> dir = {};

  bool operator==(const ConfigFile&) const = default;
};

}  // namespace vesk::config
