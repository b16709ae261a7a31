// Writing a configuration file back: the whole record rendered as TOML in its
// fixed key order, one provider declaration's own lines (the first-run
// dialogue), and the locked read-change-write the editor server and the
// terminal interface use after a switch. A switch changes only root keys, and
// then only their lines change: comments, blank lines and the user's own
// order stay as written.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "config-types/provider_declaration.hpp"
#include "config/config_error.hpp"
#include "config/config_file.hpp"

namespace vesk::config {

// Root lines first (provider, model, approval_policy, require_plan_approval,
// sandbox_mode, instructions, max_output_tokens, reasoning_effort,
// model_catalog_ttl_seconds), then one section per present table in the
// record's order, the providers (a lone [providers] when there are none) and
// one [[dir]] per override. Reading the text back gives the same record.
std::string config_to_toml(const ConfigFile& file);

// The `key = value` lines of a declaration's own keys, for a
// [providers.<name>] header that the caller writes itself.
std::string provider_to_toml(const config_types::ProviderDeclaration& declaration);

// The record of the file at `path`: a missing file is the empty record; an
// unreadable one is a Read error and one that does not parse a Parse error
// led by the path (callers leave such a file alone).
std::expected<ConfigFile, ConfigError> load_config_file(const std::filesystem::path& path);

// Replaces `path` atomically with `file` (its directory created when
// missing), keeping an existing file's permission bits; a new file gets 0600.
// When the file there reads as a record that differs from `file` only in root
// keys, only those lines are rewritten; otherwise the whole record is
// rendered. A failure is a Read error naming `path`.
std::expected<void, ConfigError> save_config_file(const std::filesystem::path& path, const ConfigFile& file);

// Reads the file at `path`, applies `change` and saves the result, holding
// `<path>.lock` throughout so that two processes changing it at once both
// keep their change. A link at `path` is written through at its target.
std::expected<void, ConfigError> update_config_file(const std::filesystem::path& path,
                                                    const std::function<void(ConfigFile&)>& change);

}  // namespace vesk::config
