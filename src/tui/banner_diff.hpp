// The working tree's changed-line counts for the start-up banner, from one
// `git diff --shortstat` run. The application runs it on a thread of its own
// at start-up and shows the counts once they arrive.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/cancel_token.hpp"
#include "tui/banner.hpp"

namespace vesk::tui::banner {

// How long git may take before the banner gives up on the counts.
inline constexpr std::chrono::seconds kDiffTimeLimit{10};

// The counts of a shortstat summary; none when both are 0 or absent.
std::optional<DiffCounts> counts_of_shortstat(std::string_view summary);

// Runs git in `cwd`; none when it cannot start, fails, runs past the time
// limit, is cancelled or reports no changed lines.
std::optional<DiffCounts> working_tree_diff(const std::string& cwd, const support::CancelToken& cancel,
                                            std::chrono::steady_clock::duration limit = kDiffTimeLimit);

}  // namespace vesk::tui::banner
