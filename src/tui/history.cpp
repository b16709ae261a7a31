/*
 * Prompt browsing keeps an index into entries, oldest first. Starting to browse saves the unsent
 * input, and stepping past the newest entry hands that input back. Submitting ends any browse,
 * passes non-blank text to the recorder, and appends it unless it equals the last entry. PromptLog
 * forwards each record to the project's prompt file and logs a warning when the write fails.
 */
#include "tui/history.hpp"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "support/logging.hpp"
#include "support/utf8.hpp"

namespace vesk::tui::history {

std::optional<std::string> PromptHistory::older(std::string_view current) {
  if (entries.empty()) return std::nullopt;
  if (!position) {
    saved_input = std::string(current);
    position = entries.size() - 1;
  } else if (*position == 0) {
    return std::nullopt;
  } else {
    --*position;
  }
  // An index past the end can only come from entries shrinking under a
  // browse; it is read as the newest entry.
  *position = std::min(*position, entries.size() - 1);
  return entries[*position];
}

std::optional<std::string> PromptHistory::newer() {
  if (!position) return std::nullopt;
  // Stepping newer from the newest entry ends browsing; the exchange returns the saved input and
  // leaves saved_input empty.
  if (*position + 1 < entries.size()) return entries[++*position];
  position.reset();
  return std::exchange(saved_input, {});
}

void PromptHistory::submit(std::string_view text) {
  position.reset();
  saved_input.clear();
  if (support::utf8::trim_white_space(text).empty()) return;
  // The recorder is called before the repeat check, so a prompt equal to the newest entry is still
  // recorded though not kept twice.
  if (recorder) recorder->record(text);
  if (entries.empty() || entries.back() != text) entries.emplace_back(text);
}

PromptLog::PromptLog(std::filesystem::path path, std::optional<protocol::SessionId> session)
    : file_(std::move(path), std::move(session)) {}

void PromptLog::record(std::string_view text) {
  if (auto recorded = file_.record(text); !recorded) {
    support::logging::logger("vesk_tui::history")
        ->warn("could not record the prompt history error={}", recorded.error().message());
  }
}

}  // namespace vesk::tui::history
