// The prompts the person submitted, for browsing with the history keys, and
// the recorder that keeps them across sessions. The app owns one
// PromptHistory; the session driver fills its entries from the project's
// prompt log and installs a PromptLog as its recorder.
//
//   PromptHistory history;
//   history.entries = loaded;
//   history.recorder = std::make_shared<PromptLog>(path, session_id);
//   if (auto older = history.older(box.text())) box.set_text(*older);
//   history.submit(box.take_text());
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/prompt_history.hpp"
#include "protocol/ids.hpp"

namespace vesk::tui::history {

// Keeps a submitted prompt somewhere lasting. Failures are the recorder's
// to report; the prompt stays in memory either way.
class PromptRecorder {
 public:
  virtual ~PromptRecorder() = default;
  virtual void record(std::string_view text) = 0;
};

struct PromptHistory {
  // The entry shown while browsing; none when not browsing.
  std::optional<std::size_t> position;
  // Submitted prompts, oldest first.
  std::vector<std::string> entries;
  // What the input held when browsing began.
  std::string saved_input;
  std::shared_ptr<PromptRecorder> recorder;

  // The entry one older than the one shown (the newest when browsing starts,
  // keeping `current` to come back to); none with no entries or at the oldest.
  std::optional<std::string> older(std::string_view current);
  // The entry one newer; past the newest, browsing ends and the saved input
  // comes back. None when not browsing.
  std::optional<std::string> newer();
  // Ends browsing, records a non-blank text and keeps it unless it repeats
  // the newest entry.
  void submit(std::string_view text);
};

// The project's prompt log: every submitted prompt is appended, with the
// time and the session, to the prompt history file. A failed write is logged
// as a warning.
class PromptLog final : public PromptRecorder {
 public:
  PromptLog(std::filesystem::path path, std::optional<protocol::SessionId> session);
  void record(std::string_view text) override;

 private:
  core::PromptHistory file_;
};

}  // namespace vesk::tui::history
