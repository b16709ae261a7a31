// The interactive session body shared by `vesk` and `vesk resume`: it opens
// the conversation (continuing `stored` when given, with its history,
// checkpoints and token counts), runs the full-screen interface and settles
// the session afterwards. The history is taken out of `stored`.
#pragma once

#include <filesystem>

#include "cli/commands.hpp"
#include "core/resume.hpp"

namespace vesk::cli::commands {

Result<void> interactive_session(const Invocation& invocation, const config::Config& config,
                                 const std::filesystem::path& working_dir, conversation::ApprovalsPair approvals,
                                 core::ResumedSession* stored);

}  // namespace vesk::cli::commands
