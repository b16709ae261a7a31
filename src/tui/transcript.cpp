/*
 * Builds and updates the transcript the terminal draws, turning streamed text, tool calls and
 * results, permission requests and replayed histories into cells. Tool result text is worked out
 * once, when a call finishes: a structured patch or diff result is preferred, and the plain
 * content blocks are the fallback. Live updates go through push, push_text_delta, start_tool and
 * finish_tool, and the replay methods reuse those same calls. The shared sealed flag decides
 * whether streamed assistant text extends the last cell or opens a new one. Cells are changed only
 * through the non-const get_if, which restamps them so drawing sees the change.
 */
#include "tui/transcript.hpp"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "config/resolve.hpp"
#include "support/overloaded.hpp"
#include "tui/tool_display.hpp"
#include "tui/transcript_internal.hpp"

namespace vesk::tui {

std::uint64_t Cell::next_stamp() noexcept {
  // Atomic: cells are cheap to make anywhere, and a stamp must never repeat.
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add returns the old value, so the first stamp handed out is 1 and no cell ever carries
  // stamp 0.
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}


using Json = nlohmann::ordered_json;

namespace {

// Only the unsandboxed shell is renamed; every other name passes through unchanged, so lookups by
// name see both shells as "bash".
std::string display_tool_name(std::string_view name) {
  return name == "bash_unsandboxed" ? std::string("bash") : std::string(name);
}

// Strips newlines only, so trailing spaces or "\r" stay. For example, "x\n\n" gives "x" and "\n"
// gives "".
std::string without_trailing_newlines(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text);
}

// Gives null both for a missing key and for a non-object value, so lookups can be chained on any
// JSON without type checks. The pointer aims into `object` and is valid only while that object
// lives.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, std::string_view key) {
  auto found = member(object, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// A missing key, a non-number, a float or a negative integer all count as 0, so a header shows
// "+0" instead of the whole text being rejected.
std::uint64_t count_member(const Json& object, std::string_view key) {
  auto found = member(object, key);
  if (!found) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return 0;
}

// One paragraph per changed file, or none when any element lacks what it needs.
std::optional<std::string> patch_changes_text(const Json& value) {
  auto changes = member(value, "changes");
  if (!changes || !changes->is_array() || changes->empty()) return std::nullopt;
  std::vector<std::string> paragraphs;
  for (const auto& change : *changes) {
    auto path = string_member(change, "path");
    auto diff = member(change, "diff");
    auto hunk = diff ? string_member(*diff, "hunk") : nullptr;
    // One incomplete change discards every paragraph, so result_text falls back to the plain
    // content instead of showing a partial list.
    if (!path || !hunk) return std::nullopt;
    auto kind = string_member(change, "kind");
    // A missing kind, or any kind other than "added" or "deleted", reads "Updated".
    std::string_view label = !kind ? "Updated" : *kind == "added" ? "Added" : *kind == "deleted" ? "Deleted" : "Updated";
    auto moved_to = string_member(change, "moved_to");
    std::string where = moved_to ? fmt::format("{} → {}", *path, *moved_to) : *path;
    // For example, kind "added", path "a.txt", added 3 and removed 0 give "Added a.txt (+3 -0)". A
    // moved_to of "b.txt" makes the place "a.txt → b.txt".
    auto header = fmt::format("{} {} (+{} -{})", label, where, count_member(*diff, "added"), count_member(*diff, "removed"));
    auto body = without_trailing_newlines(*hunk);
    paragraphs.push_back(body.empty() ? header : fmt::format("{}\n{}", header, body));
  }
  // Paragraphs are separated by one blank line.
  return fmt::format("{}", fmt::join(paragraphs, "\n\n"));
}

// Returns none when the hunk is missing or holds only newlines, so an empty diff falls back to the
// content text.
std::optional<std::string> single_diff_text(const Json& value) {
  auto diff = member(value, "diff");
  auto hunk = diff ? string_member(*diff, "hunk") : nullptr;
  if (!hunk) return std::nullopt;
  auto text = without_trailing_newlines(*hunk);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// The display body registered for the tool name picks the structured reader. Any other tool, a
// result without a structured value, or a value the reader rejects all get full_text of the
// content blocks.
std::optional<std::string> result_text(std::string_view name, const protocol::ToolResult& result) {
  if (result.value) {
    std::optional<std::string> structured;
    const Body body = display_of(name).body;
    if (body == Body::patch) structured = patch_changes_text(**result.value);
    if (body == Body::diff) structured = single_diff_text(**result.value);
    if (structured) return structured;
  }
  return full_text(result.content);
}

// Whether a command's structured result tells that it was stopped (killed
// by a signal, by the sandbox or at its time limit) rather than ended: a
// negative exit status. An exit status of its own, 0 or not, is the
// command's answer, which the call reports as it is.
bool command_stopped(std::string_view name, const protocol::ToolResult& result) {
  // Only tools shown with a shell body can count as stopped.
  if (display_of(name).body != Body::shell || !result.value) return false;
  const Json& value = **result.value;
  if (!value.is_object()) return false;
  const auto code = value.find("exit_code");
  // A missing, non-integer or non-negative exit code is no stop: -9 gives true, while 137 or 1
  // give false.
  return code != value.end() && code->is_number_integer() && code->get<std::int64_t>() < 0;
}

Transcript Transcript::with_cwd(const paths::AbsPath& cwd) {
  Transcript transcript;
  auto root = config::resolve_workspace_root(cwd.view());
  // With no workspace root, cwd stays empty and headlines show paths as given.
  if (!root) return transcript;
  // The root comes back canonical; a working directory reached through a
  // symbolic link must be compared in the same form.
  std::error_code error;
  auto canonical = std::filesystem::canonical(cwd.str(), error);
  paths::AbsPath resolved = cwd;
  // If canonicalising fails, the working directory is compared as it was given.
  if (auto path = paths::AbsPath::from_bytes(canonical.string()); !error && path) resolved = *path;
  auto relative = resolved.strip_root(*root);
  // A working directory not under the root also leaves cwd empty.
  if (!relative) return transcript;
  std::string_view rest = relative->view();
  // Splits on "/" and drops empty and "." pieces: "src//tui/./x" gives src, tui, x.
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto piece = rest.substr(0, slash);
    if (!piece.empty() && piece != ".") transcript.cwd.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A working directory above the root (a ".." piece) is not inside it.
  for (const auto& piece : transcript.cwd) {
    if (piece == "..") {
      transcript.cwd.clear();
      break;
    }
  }
  return transcript;
}

// Seals, so streamed text arriving after any pushed cell opens a new assistant cell below it.
void Transcript::push(Cell cell) {
  cells.push_back(std::move(cell));
  sealed = true;
}

void Transcript::push_text_delta(std::string_view text) {
  // Even a blank delta extends an open cell, so whitespace between streamed words survives.
  if (!sealed && !cells.empty()) {
    if (auto open = cells.back().get_if<Cell::Assistant>()) {
      open->text.append(text);
      return;
    }
  }
  // Only a blank delta that would open a cell is dropped, which keeps empty assistant cells out.
  if (is_blank(text)) return;
  cells.push_back(Cell::assistant(std::string(text)));
  // The new cell stays open, so the following deltas extend it.
  sealed = false;
}

// Seals, so text after the call opens a new cell. The headline and detail are computed now, with
// paths relative to cwd. The status stays empty, so the cell counts as running until finish_tool.
void Transcript::start_tool(const protocol::ToolCall& call) {
  sealed = true;
  Cell::Tool cell;
  cell.id = call.id.str();
  cell.name = display_tool_name(call.name);
  cell.headline = tui::headline(*call.arguments, cwd);
  cell.detail = tool_detail(cell.name, *call.arguments);
  cells.push_back(std::move(cell));
}

Cell::Tool* Transcript::running_tool(const protocol::ToolCallId& id) {
  // Looked at through const first: taking a cell for a change restamps it.
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    const auto* tool = std::as_const(*it).get_if<Cell::Tool>();
    if (tool && tool->running() && tool->id == id.str()) return it->get_if<Cell::Tool>();
  }
  return nullptr;
}

bool Transcript::cancelled_tool(std::string_view id) const {
  // Only the newest cell with the id decides, running or not; an unknown id gives false.
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    auto tool = it->get_if<Cell::Tool>();
    if (tool && tool->id == id) return tool->status == protocol::ToolStatus::Cancelled;
  }
  return false;
}

// Lets replay skip a call already started by an earlier event or block, so one call never yields
// two cells.
bool Transcript::has_tool(std::string_view id) const {
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    auto tool = it->get_if<Cell::Tool>();
    if (tool && tool->id == id) return true;
  }
  return false;
}

bool Transcript::finish_tool(const protocol::ToolResult& result) {
  auto cell = running_tool(result.id);
  // A call the interface marked cancelled still gets its result from the
  // stopped turn; the cell already says how it ended.
  if (!cell) return cancelled_tool(result.id.str());
  cell->status = result.status;
  cell->result = result_text(cell->name, result);
  // Only an Ok result can be marked stopped; a failed or cancelled call is already told apart by
  // its status.
  cell->command_stopped = result.status == protocol::ToolStatus::Ok && command_stopped(cell->name, result);
  return true;
}

// Born with a status, so the cell is never running and finish_tool never matches it. For example,
// query "x" gives headline "x" and detail "query=x"; without a query both are empty.
void Transcript::hosted_tool(std::string_view name, const std::optional<std::string>& query) {
  sealed = true;
  Cell::Tool cell;
  cell.id = fmt::format("hosted:{}", name);
  cell.name = std::string(name);
  cell.headline = query.value_or("");
  cell.detail = query ? fmt::format("query={}", *query) : std::string();
  cell.status = protocol::ToolStatus::Ok;
  cells.push_back(std::move(cell));
}

void Transcript::request_permission(const PermissionId& id, const protocol::ToolCall& call, std::string reason) {
  sealed = true;
  // Overwrites any earlier pending request: at most one request waits at a time.
  pending = PendingApproval{id.value, display_tool_name(call.name), tui::headline(*call.arguments, cwd),
                            std::move(reason)};
}

void Transcript::answer_permission(const PermissionId& id, PermissionAnswer answer) {
  if (pending && pending->id == id.value) {
    pending.reset();
    return;
  }
  // Searches newest first, reading through const so that plans which do not match keep their
  // stamps.
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    const auto* plan = std::as_const(*it).get_if<Cell::Plan>();
    if (plan && plan->id == id.value) {
      it->get_if<Cell::Plan>()->verdict = answer;
      return;
    }
  }
}

bool Transcript::replace_banner(std::vector<std::string> lines) {
  // Only the oldest banner cell is changed and restamped; false tells the caller that the lines
  // were not used.
  for (auto& cell : cells) {
    if (auto banner = cell.get_if<Cell::Banner>()) {
      banner->lines = std::move(lines);
      return true;
    }
  }
  return false;
}

void Transcript::replay(const std::vector<protocol::Message>& messages) {
  // Works on a copy, because take_text empties the messages it reads.
  replay(std::vector<protocol::Message>(messages));
}

void Transcript::replay(std::vector<protocol::Message>&& messages) {
  using protocol::Role;
  // Messages are handled in order, so a tool message finishes the cells that the assistant message
  // before it started. System messages add nothing.
  for (auto& message : messages) {
    switch (message.role) {
      case Role::system:
        break;
      case Role::user:
        if (auto text = message.take_text(); !is_blank(text)) push(Cell::user(std::move(text)));
        break;
      case Role::assistant:
        if (auto text = message.take_text(); !is_blank(text)) push(Cell::assistant(std::move(text)));
        for (const auto* call : message.tool_calls()) start_tool(*call);
        break;
      case Role::tool:
        for (const auto& block : message.content) {
          if (auto result = block.get_if<protocol::ToolResult>()) finish_tool(*result);
        }
        break;
    }
  }
  // Sealed at the end, so live text after a resume opens a new cell even when the last cell
  // replayed was assistant text.
  sealed = true;
}

void Transcript::replay_message(const protocol::Message& message) {
  using protocol::Role;
  if (message.role == Role::system) return;
  // Blocks are handled in their own order. Text from a tool message shows as a notice, thinking
  // shows as a notice headed "Thinking…", and images are dropped.
  for (const auto& block : message.content) {
    std::visit(support::Overloaded{
                   [&](const protocol::ContentBlock::Text& text) {
                     if (is_blank(text.text)) return;
                     if (message.role == Role::user) push(Cell::user(text.text));
                     if (message.role == Role::assistant) push(Cell::assistant(text.text));
                     if (message.role == Role::tool) push(Cell::info(text.text));
                   },
                   [&](const protocol::ContentBlock::Thinking& thinking) {
                     if (!is_blank(thinking.text)) push(Cell::info(fmt::format("Thinking…\n{}", thinking.text)));
                   },
                   [&](const protocol::ToolCall& call) {
                     if (!has_tool(call.id.str())) start_tool(call);
                   },
                   [&](const protocol::ToolResult& result) { finish_tool(result); },
                   [](const protocol::ImageBlock&) {},
               },
               block.value);
  }
}

// Event kinds not listed here add no cell.
void Transcript::replay_recorded(const std::vector<protocol::SessionEvent>& events) {
  namespace ev = protocol::events;
  for (const auto& event : events) {
    if (auto start = std::get_if<ev::TurnStart>(&event)) {
      replay_message(start->input);
    } else if (auto context = std::get_if<ev::ContextMessage>(&event)) {
      replay_message(context->message);
    } else if (auto response = std::get_if<ev::ModelResponse>(&event)) {
      replay_message(response->message);
    } else if (auto call = std::get_if<ev::ToolCallStart>(&event)) {
      if (!has_tool(call->call.id.str())) start_tool(call->call);
    } else if (auto end = std::get_if<ev::ToolCallEnd>(&event)) {
      finish_tool(end->result);
    } else if (auto hosted = std::get_if<ev::HostedToolCall>(&event)) {
      hosted_tool(hosted->name, hosted->query);
    } else if (auto rewound = std::get_if<ev::Rewound>(&event)) {
      // A notice appears only when the rewind carries history.
      if (rewound->history) push(Cell::info("Conversation rewound"));
    } else if (auto error = std::get_if<ev::Error>(&event)) {
      push(Cell::error(error->message));
    }
  }
  sealed = true;
}

// The indices point into cells and hold only until cells change.
std::vector<std::pair<std::size_t, std::string>> Transcript::user_prompts() const {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (auto user = cells[i].get_if<Cell::User>()) out.emplace_back(i, user->text);
  }
  return out;
}

// Scans back from the newest cell, and a running tool cell breaks any run. A shell cell stands
// alone and counts only with a compact detail. For other tools, a cell joined to the cell before
// it is skipped, so only a run's first cell is reported: two neighbouring finished calls of tools
// in one run give index 0, not 1.
std::optional<std::size_t> Transcript::last_expandable() const {
  auto finished = [this](std::size_t i) -> const Cell::Tool* {
    auto tool = cells[i].get_if<Cell::Tool>();
    return tool && !tool->running() ? tool : nullptr;
  };
  // Neighbours in one run; bash never joins a run (same_run says so).
  auto joined = [&](std::size_t i, std::size_t j) {
    auto a = finished(i);
    auto b = finished(j);
    return a && b && same_run(a->name, b->name);
  };
  for (std::size_t i = cells.size(); i-- > 0;) {
    auto tool = finished(i);
    if (!tool) continue;
    if (is_shell(tool->name)) {
      if (has_compact_detail(*tool)) return i;
      continue;
    }
    if (i > 0 && joined(i - 1, i)) continue;
    if (has_compact_detail(*tool) || (i + 1 < cells.size() && joined(i, i + 1))) return i;
  }
  return std::nullopt;
}

// The working-directory list and any pending request are left as they were.
void Transcript::clear() {
  cells.clear();
  sealed = false;
}

}  // namespace vesk::tui
