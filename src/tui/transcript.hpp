// Transcript: the session as the person sees it in the terminal interface —
// prompts, the agent's text, tool calls with their outcome, plans under
// review, errors, notices and the start-up banner, plus the one permission
// request waiting for an answer. The application state owns one; the reducer
// of conversation updates feeds it while a turn streams; drawing only reads it.
//
// Every text about a tool call (headline, detail, result) is worked out here
// once, when the call starts or finishes, so drawing never parses arguments.
// Texts are kept exactly as they came (control characters included): escaping
// for the screen is the terminal layer's job, in one place.
//
// Single-threaded: used only by the event loop that owns the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "conversation/conversation.hpp"
#include "paths/abs_path.hpp"
#include "protocol/message.hpp"
#include "protocol/session.hpp"
#include "protocol/tool.hpp"

namespace vesk::tui {

using conversation::PermissionAnswer;
using conversation::PermissionId;

struct Cell {
  // A plan proposed for approval. `verdict` stays none until the person answers.
  struct Plan {
    std::string id;  // the permission id of the plan's approval request
    std::string plan;
    std::optional<std::string> file;
    std::optional<PermissionAnswer> verdict;
    friend bool operator==(const Plan&, const Plan&) = default;
  };
  struct User {
    std::string text;
    friend bool operator==(const User&, const User&) = default;
  };
  // Markdown that grows as deltas stream in.
  struct Assistant {
    std::string text;
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  struct Tool {
    std::string id;  // the call id, or "hosted:<name>" for a tool the provider ran
    std::string name;  // "bash_unsandboxed" is held as "bash"
    std::string headline;
    std::string detail;
    std::optional<std::string> result;
    std::optional<protocol::ToolStatus> status;  // none while the call runs
    // A command that was stopped before it ended (by a signal, the sandbox or
    // its time limit). Its call still succeeded, but it is no ✓.
    bool command_stopped = false;

    bool running() const { return !status.has_value(); }
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Info {
    std::string text;
    friend bool operator==(const Info&, const Info&) = default;
  };
  // What the person must see and may have to act on; shown whole, never folded.
  struct Warning {
    std::string text;
    friend bool operator==(const Warning&, const Warning&) = default;
  };
  struct Banner {
    std::vector<std::string> lines;
    friend bool operator==(const Banner&, const Banner&) = default;
  };

  using Variant = std::variant<Plan, User, Assistant, Tool, Error, Info, Banner, Warning>;

  Cell(Plan c) : value_(std::move(c)) {}       // NOLINT: implicit on purpose
  Cell(User c) : value_(std::move(c)) {}       // NOLINT
  Cell(Assistant c) : value_(std::move(c)) {}  // NOLINT
  Cell(Tool c) : value_(std::move(c)) {}       // NOLINT
  Cell(Error c) : value_(std::move(c)) {}      // NOLINT
  Cell(Info c) : value_(std::move(c)) {}       // NOLINT
  Cell(Banner c) : value_(std::move(c)) {}     // NOLINT
  Cell(Warning c) : value_(std::move(c)) {}    // NOLINT

  static Cell user(std::string text) { return User{std::move(text)}; }
  static Cell assistant(std::string text) { return Assistant{std::move(text)}; }
  static Cell error(std::string text) { return Error{std::move(text)}; }
  static Cell info(std::string text) { return Info{std::move(text)}; }
  static Cell warning(std::string text) { return Warning{std::move(text)}; }

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }
  // Access for a change: the cell takes a new stamp, so whatever was drawn
  // from it before is drawn again. Change through the pointer before the
  // next frame, not after it.
  template <class T>
  T* get_if() noexcept {
    T* found = std::get_if<T>(&value_);
    if (found != nullptr) stamp_ = next_stamp();
    return found;
  }
  const Variant& value() const noexcept { return value_; }

  // Equal for two cells whose content has not changed since one was copied
  // from the other (or both from a third); a changed or new cell has a stamp
  // no cell had before.
  std::uint64_t stamp() const noexcept { return stamp_; }

  friend bool operator==(const Cell& a, const Cell& b) { return a.value_ == b.value_; }

 private:
  static std::uint64_t next_stamp() noexcept;

  Variant value_;
  std::uint64_t stamp_ = next_stamp();
};

// The permission request now waiting for the person.
struct PendingApproval {
  std::string id;
  std::string tool;  // "bash_unsandboxed" is held as "bash"
  std::string headline;
  std::string reason;
  friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};

class Transcript {
 public:
  // No cells and an empty working-directory list: paths show as given.
  Transcript() = default;
  // Paths in tool headlines are shown relative to `cwd` within its workspace
  // (the nearest ancestor holding ".git"); outside one they show as given.
  static Transcript with_cwd(const paths::AbsPath& cwd);

  // Appends a notice, error, prompt or plan cell.
  void push(Cell cell);
  // Streamed assistant text: extends the open assistant cell in place.
  void push_text_delta(std::string_view text);
  void start_tool(const protocol::ToolCall& call);
  // False, changing nothing, when no running cell has the result's id; of
  // two running cells with one id the newer is finished. The result of a
  // call whose newest cell was marked cancelled is taken without a change.
  bool finish_tool(const protocol::ToolResult& result);
  // A tool the model provider ran itself: born finished.
  void hosted_tool(std::string_view name, const std::optional<std::string>& query);
  void request_permission(const PermissionId& id, const protocol::ToolCall& call, std::string reason);
  // Settles the pending request with that id (the answer is not kept), else
  // records the verdict on the newest plan with that id, else nothing.
  void answer_permission(const PermissionId& id, PermissionAnswer answer);
  // New lines for the first banner cell; dropped when there is none.
  bool replace_banner(std::vector<std::string> lines);
  // Cells for a resumed conversation.
  void replay(const std::vector<protocol::Message>& messages);
  // The same from messages given up: their text moves into the cells.
  void replay(std::vector<protocol::Message>&& messages);
  // Cells for a recorded session (a subagent's transcript).
  void replay_recorded(const std::vector<protocol::SessionEvent>& events);
  // (cell index, prompt text) of every user cell, oldest first.
  std::vector<std::pair<std::size_t, std::string>> user_prompts() const;
  // The newest tool run whose output can be expanded.
  std::optional<std::size_t> last_expandable() const;
  // Removes every cell and the sealed flag with them (a clear, a new session).
  void clear();

  std::vector<Cell> cells;
  // The working directory's components below the workspace root.
  std::vector<std::string> cwd;
  std::optional<PendingApproval> pending;
  // While set, the next assistant text opens a new cell instead of extending the last.
  bool sealed = false;

 private:
  Cell::Tool* running_tool(const protocol::ToolCallId& id);
  bool has_tool(std::string_view id) const;
  bool cancelled_tool(std::string_view id) const;
  void replay_message(const protocol::Message& message);
};

// `path` (relative to the workspace root) as seen from `cwd`: with cwd
// docs/guide, docs/api/x.md gives ../api/x.md. An empty cwd leaves it as given.
std::string relative_to_cwd(std::string_view path, const std::vector<std::string>& cwd);
// The one-line summary of a tool call's arguments.
std::string headline(const nlohmann::ordered_json& arguments, const std::vector<std::string>& cwd);
// White space runs folded to single blanks; longer than `max` characters it
// is cut to `max` with "…" as the last.
std::string one_line(std::string_view text, std::size_t max);
// What a run of calls of `name` is described as: ("Ran", "commands").
std::pair<std::string_view, std::string_view> verb(std::string_view name);
// Whether neighbouring calls of these two tools group into one run.
bool same_run(std::string_view a, std::string_view b);
// Whether the compact transcript shows a detail line under the tool cell.
bool has_compact_detail(const Cell::Tool& cell);
// The text blocks joined with "\n" and trimmed; none when that leaves nothing.
std::optional<std::string> full_text(const std::vector<protocol::ContentBlock>& content);
// A short text for one argument value: "[2 items]", "{3 fields}", "true".
std::string summarize_value(const nlohmann::ordered_json& value);

}  // namespace vesk::tui
