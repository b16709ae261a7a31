// The full-screen chooser `vesk resume` opens when it is told neither an id
// nor --last: stored sessions newest first, two lines each, narrowed by
// typing, Ctrl+A between this directory's sessions and every session, Enter
// to choose and Esc to leave. It has its own small loop and state; the
// interactive session's App plays no part.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ids.hpp"
#include "terminal/cell_buffer.hpp"
#include "terminal/event.hpp"
#include "terminal/terminal_error.hpp"

namespace vesk::tui::session_picker {

// One stored session on offer.
struct ResumeChoice {
  std::string updated_at;  // RFC 3339
  std::string summary;     // what the session started with
  std::optional<std::string> cwd;
  protocol::SessionId id;
  std::uint64_t turns = 0;
};

struct PickerAction {
  enum class Kind : std::uint8_t { cancel, open, keep_open };
  Kind kind = Kind::keep_open;
  std::optional<protocol::SessionId> id;  // for open
};

class Picker {
 public:
  Picker(std::vector<ResumeChoice> rows, std::string project, bool all)
      : all(all), rows_(std::move(rows)), project_(std::move(project)) {}

  // The rows the filter and the scope leave, in list order.
  std::vector<const ResumeChoice*> rows() const;
  PickerAction handle_key(const terminal::KeyEvent& key);
  const std::string& project() const { return project_; }

  std::string filter;
  std::size_t selected = 0;
  bool all = false;

 private:
  bool in_project(const ResumeChoice& row) const;

  std::vector<ResumeChoice> rows_;
  std::string project_;
};

// "now", "5m", "3h", "2d", "1w" since `updated_at`; "unknown time" when it
// does not parse.
std::string age(std::string_view updated_at, std::chrono::system_clock::time_point now);

void draw(terminal::Buffer& frame, const Picker& picker, std::chrono::system_clock::time_point now);

// Takes the terminal over until a choice or Esc; none when nothing was chosen.
std::expected<std::optional<protocol::SessionId>, terminal::TerminalError> pick_session(
    std::vector<ResumeChoice> rows, std::string project, bool all);

}  // namespace vesk::tui::session_picker
