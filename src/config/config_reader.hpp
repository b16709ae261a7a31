// The one strict reading of configuration text into records, used by the
// loader for every layer, by the editor server's sign-in and by the terminal
// interface before they save a setting. Keys are exact, values only in their
// own kind, integers at their width; bounds and defaults are the loader's.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config-types/directory_override.hpp"
#include "config-types/provider_declaration.hpp"
#include "config-types/web_search.hpp"
#include "config/config_file.hpp"
#include "config/toml_fwd.hpp"

namespace vesk::config {

// A whole file's text; the error carries the text so that it renders with
// the line and carets ("TOML parse error at line L, column C" ...).
toml::Read<ConfigFile> read_config_document(std::string_view text);
// The same with the error rendered, as a layer's Parse error carries it.
std::expected<ConfigFile, std::string> read_config_file(std::string_view text);

// The readers of each record from one parsed value.
toml::Read<ConfigFile> read_config_file(const toml::Value& value);
toml::Read<SandboxWorkspaceWriteFile> read_sandbox_workspace_write_file(const toml::Value& value);
toml::Read<CompactionFile> read_compaction_file(const toml::Value& value);
toml::Read<CheckpointFile> read_checkpoint_file(const toml::Value& value);
toml::Read<PluginsFile> read_plugins_file(const toml::Value& value);
toml::Read<SubagentsFile> read_subagents_file(const toml::Value& value);
toml::Read<BackgroundFile> read_background_file(const toml::Value& value);
toml::Read<MemoryFile> read_memory_file(const toml::Value& value);
toml::Read<SkillsFile> read_skills_file(const toml::Value& value);
toml::Read<GuardianFile> read_guardian_file(const toml::Value& value);

toml::Read<config_types::ProviderDeclaration> read_provider_declaration(const toml::Value& value);
toml::Read<config_types::WebSearchConfig> read_web_search_config(const toml::Value& value);
toml::Read<config_types::WebSearchLocation> read_web_search_location(const toml::Value& value);
toml::Read<config_types::DirectoryOverride> read_directory_override(const toml::Value& value);

}  // namespace vesk::config
