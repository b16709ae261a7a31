/*
 * Stores submitted prompts as JSON lines in one file per project and reads them back for browsing.
 * record() builds a PromptHistoryEntry from the clock's wall time, the session id and the prompt,
 * turns it into one line through write_json, and appends that line. load() splits the file into
 * lines, parses each through read_json, and filters and trims the result. Both sides pass through
 * blank_prompt, so a prompt of white space alone is neither written nor returned.
 */
#include "core/prompt_history.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "core/log_targets.hpp"
#include "core/session_meta_internal.hpp"
#include "core/store.hpp"
#include "core/store_io.hpp"
#include "support/atomic_file.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/logging.hpp"
#include "support/rfc3339.hpp"
#include "support/utf8.hpp"

namespace vesk::core {

namespace json = support::json;

namespace {

// True only for valid UTF-8 that trims to nothing: " \n\t" is blank, while a prompt holding a byte
// that is not UTF-8 is never blank and is kept.
bool blank_prompt(std::string_view prompt) {
  if (support::utf8::is_valid(prompt)) return support::utf8::trim_white_space(prompt).empty();
  return false;  // invalid bytes are not white space
}

}  // namespace

// timestamp and prompt must both be present; a line missing either fails the read and load() skips
// it. session_id may be absent.
json::Read<void> read_json(const json::Node& node, PromptHistoryEntry& out) {
  return json::read_record(node, {.expecting = "struct PromptHistoryEntry"},
                           {json::required("timestamp", out.timestamp), json::optional("session_id", out.session_id),
                            json::required("prompt", out.prompt)});
}

void write_json(json::Writer& w, const PromptHistoryEntry& entry) {
  w.begin_object();
  json::write_field(w, "timestamp", entry.timestamp);
  json::write_optional_field(w, "session_id", entry.session_id);
  json::write_field(w, "prompt", entry.prompt);
  w.end_object();
}

PromptHistory::PromptHistory(std::filesystem::path path, std::optional<protocol::SessionId> session_id,
                             std::shared_ptr<const support::Clock> clock)
    : path_(std::move(path)), session_id_(session_id), clock_(std::move(clock)) {
  // A null clock falls back to the system clock, so record() can dereference clock_ without a
  // check.
  if (!clock_) clock_ = std::make_shared<support::SystemClock>();
}

PromptHistory PromptHistory::for_project(const paths::AbsPath& home, const paths::AbsPath& cwd,
                                         std::optional<protocol::SessionId> session_id) {
  return PromptHistory(std::filesystem::path(project_dir(home, cwd).str()) / kPromptHistoryFileName, session_id);
}

std::expected<void, RolloutError> PromptHistory::record(std::string_view prompt) const {
  // Success is returned before the disk is touched, so a blank prompt never creates the file or
  // its directory.
  if (blank_prompt(prompt)) return {};
  PromptHistoryEntry entry{support::format_rfc3339(clock_->wall_now()), session_id_, std::string(prompt)};
  std::string line = json::to_text(entry);
  line += '\n';
  // A bare file name has an empty parent, and creating directories is then skipped.
  if (const auto parent = path_.parent_path(); !parent.empty()) {
    if (auto made = support::create_directories(parent, 0700); !made) {
      return std::unexpected(RolloutError::io(parent, made.error().code));
    }
  }
  // O_APPEND and one write per line: sessions sharing the project interleave
  // whole lines, never parts of them.
  auto file = support::AppendFile::open(path_, {.mode = 0600});
  if (!file) return std::unexpected(RolloutError::io(path_, file.error().code));
  if (auto written = file->append(line); !written) {
    return std::unexpected(RolloutError::io(path_, written.error().code));
  }
  return {};
}

std::expected<std::vector<std::string>, RolloutError> PromptHistory::load() const {
  auto text = detail::read_file_from(path_);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
    return std::unexpected(RolloutError::io(path_, text.error()));
  }
  std::vector<std::string> prompts;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without '\n' (nl is npos) takes the rest of the text, so it is still read.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // CRLF endings are accepted by dropping the '\r' before parsing.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (detail::is_blank(line)) continue;
    // A damaged line (bad JSON or bytes that are not UTF-8) costs only itself.
    auto entry = json::read_text<PromptHistoryEntry>(line);
    if (!entry) {
      support::logging::logger(log_target::kPromptHistory)
          ->warn("skipping an unreadable history line path={}", support::utf8::decode_lossy(path_.native()));
      continue;
    }
    if (blank_prompt(entry->prompt)) continue;
    // Only adjacent repeats are dropped: a, a, b, a loads as a, b, a.
    if (!prompts.empty() && prompts.back() == entry->prompt) continue;
    prompts.push_back(std::move(entry->prompt));
  }
  // The trim comes after filtering and keeps the newest: 1500 readable prompts leave the last
  // 1000.
  if (prompts.size() > kPromptHistoryLimit) {
    prompts.erase(prompts.begin(), prompts.end() - static_cast<std::ptrdiff_t>(kPromptHistoryLimit));
  }
  return prompts;
}

}  // namespace vesk::core
