// What a front end needs to open a session from the configuration and the
// composition: the core SessionBuilder with its model chosen and its
// credential checked, the route's provider with a helpful error, the route's
// model list, the plugins' rows of the slash table, and `--memory-dir`
// applied to the configuration.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/composed.hpp"
#include "cli/error.hpp"
#include "config/config.hpp"
#include "core/session.hpp"
#include "slash-commands/table.hpp"

namespace vesk::cli {

// A builder for the configured route: fails when the route is unknown, its
// sign-in or API key is missing, or no model can be found for it.
Result<core::SessionBuilder> session_builder(const std::filesystem::path& working_dir, const config::Config& config,
                                             const Composed& composed, config_types::ApprovalPolicy policy);

// An unconfined command must end with vesk, through the group reaper. A
// session whose first command comes long after its start (the interface's,
// the editor's) starts the reaper now, on a thread of its own, so that the
// command finds it running. A one-shot run leaves it to its first command,
// whose start goes on beside that command's snapshot: a text-only run then
// starts no reaper, and nothing of it runs before the first request.
void start_reaper_ahead(const Composed& composed);

// `dir` made absolute against the process's current directory.
Result<paths::AbsPath> absolute_dir(const std::filesystem::path& dir);

// The route's provider; an unknown route lists the registered ones.
Result<std::shared_ptr<provider_api::ModelProvider>> provider_for(const Composed& composed, std::string_view route);

// The route's models; empty on any failure (a failed listing is logged).
std::vector<provider_api::ModelInfo> models_for(const Composed& composed, std::string_view route);

// The name of the provider's API-key variable when the store holds no value
// for it; nothing when it needs none or has one. A store that cannot be read
// fails with its error (which names the file) under the variable's name.
// Why a sign-in that has no usable credential cannot say so plainly: the
// storage behind it failed (a damaged credential file). Nothing when it is
// simply signed out.
std::optional<Error> sign_in_store_failure(const auth_api::AuthProvider& sign_in);

Result<std::optional<std::string>> unusable_key(const credentials::CredentialStore& store,
                                                const provider_api::ProviderInfo& info);

// The plugins' commands in plugin order, then their enabled skills, as rows
// for the slash table: running one sends its file's body as a prompt. The
// interface and the editor server build their tables from this one list.
std::vector<slash_commands::PluginCommand> plugin_commands(const Composed& composed);

// `--memory-dir`: relative to the process's current directory (not `--cwd`).
Result<void> apply_memory_dir(config::Config& config, const std::optional<std::string>& value);

}  // namespace vesk::cli
