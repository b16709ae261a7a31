/*
 * Keeps the summary record of one transcript. SessionMeta::apply folds one decoded line into the
 * record, read and write move the record to and from the JSON file beside the transcript, and
 * detail::refresh joins them: it loads the stored record (or starts a fresh one) and folds only
 * the complete lines past its bytes_scanned offset. PromptSummary builds the title that apply
 * stores from the first turn whose prompt has text, reading only as many characters as the title
 * needs. A stored record that is unreadable, of another version, or claims more bytes than the
 * transcript holds is dropped, so the transcript stays the source every field can be rebuilt from.
 */
#include "core/session_meta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "core/log_targets.hpp"
#include "core/session_meta_internal.hpp"
#include "core/store_io.hpp"
#include "support/atomic_file.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/logging.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace vesk::core {

namespace json = support::json;
namespace ev = protocol::events;

namespace {

// Title length in characters (code points), not bytes; a longer prompt keeps 59 characters and
// gains an ellipsis, so a title never exceeds 60.
constexpr std::size_t kSummaryChars = 60;

void add_usage(protocol::Usage& total, const protocol::Usage& more) { total += more; }

// Rewound falls back on this count to tell which snapshots still belong to a surviving user turn.
std::size_t user_messages(const std::vector<protocol::Message>& history) {
  std::size_t n = 0;
  for (const auto& m : history) n += m.role == protocol::Role::user ? 1 : 0;
  return n;
}

// Snapshot keys are user turn numbers written as decimal text. The map is cleared first so old
// entries never mix in. A key that is empty, has a non-digit or overflows 64 bits fails the whole
// read, and a repeated turn keeps the later snapshot.
json::Read<void> read_snapshots(const json::Node& node, std::map<std::uint64_t, std::string>& out) {
  if (!node.is_object()) return std::unexpected(json::invalid_type(node, "a map"));
  out.clear();
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string& key = node.key(i);
    std::uint64_t turn = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), turn);
    if (key.empty() || ec != std::errc{} || end != key.data() + key.size()) {
      return std::unexpected(json::ReadError(fmt::format("invalid user turn `{}`", key)));
    }
    std::string snapshot;
    if (auto r = json::read_json(node[i], snapshot); !r) return std::unexpected(json::at_path(std::move(r.error()), key));
    out.insert_or_assign(turn, std::move(snapshot));
  }
  return {};
}

}  // namespace

namespace {

// The title as the text comes in, piece by piece; it reads no further than
// the title needs, so a huge prompt costs no copy of itself.
class PromptSummary {
 public:
  // False once the title is settled and the rest can be skipped.
  bool add(std::string_view piece) {
    // Invalid UTF-8 is decoded lossily first, so later steps see whole characters and the cut
    // falls on a character boundary.
    if (!support::utf8::is_valid(piece)) return add_valid(support::utf8::decode_lossy(piece));
    return add_valid(piece);
  }

  // Example: 61 characters leave chars_ at 61, so the text is cut back to the byte length recorded
  // after the 59th character, and '…' makes 60; exactly 60 characters stay whole. Cutting at a
  // byte offset keeps multi-byte characters intact.
  std::string finish() && {
    if (chars_ > kSummaryChars) {
      out_.resize(cut_at_);
      out_ += "\u2026";
    }
    return std::move(out_);
  }

 private:
  bool add_valid(std::string_view text) {
    // Stops once a 61st character is counted: that is enough to know the title must be cut, so the
    // rest of the text is never scanned.
    for (std::size_t pos = 0; pos < text.size() && chars_ <= kSummaryChars;) {
      auto decoded = support::utf8::decode_at(text, pos);
      const char32_t cp = decoded ? decoded->code_point : U'\uFFFD';
      const std::size_t len = decoded ? decoded->length : 1;
      if (support::utf8::is_white_space(cp)) {
        // A blank is only remembered, not written. Leading white space, seen while nothing has
        // been written yet, is dropped; a run collapses to one blank; trailing white space never
        // appears. The flag also carries across add calls, so a blank at the end of one block
        // still separates it from the next.
        pending_blank_ = !out_.empty();
      } else {
        if (pending_blank_) {
          append(" ");
          pending_blank_ = false;
        }
        // The blank just written may itself be the 61st character; then this character is left
        // out, and the count already marks the title as too long.
        if (chars_ <= kSummaryChars) append(text.substr(pos, len));
      }
      pos += len;
    }
    return chars_ <= kSummaryChars;
  }

  void append(std::string_view character) {
    out_ += character;
    // Records where the 59th character ends, so finish can cut there without rescanning.
    if (++chars_ == kSummaryChars - 1) cut_at_ = out_.size();
  }

  std::string out_;
  bool pending_blank_ = false;
  std::size_t chars_ = 0;
  std::size_t cut_at_ = std::string::npos;  // byte length after 59 characters
};

// The title of a message's text blocks taken as one text.
std::string summarize_message(const protocol::Message& message) {
  PromptSummary summary;
  for (const auto& block : message.content) {
    const auto* text = block.get_if<protocol::ContentBlock::Text>();
    // Non-text blocks such as images add nothing. Blocks are joined with no separator of their
    // own, so only white space inside them separates words.
    if (text && !summary.add(text->text)) break;
  }
  return std::move(summary).finish();
}

}  // namespace

std::string summarize_prompt(std::string_view text) {
  PromptSummary summary;
  summary.add(text);
  return std::move(summary).finish();
}

void SessionMeta::apply(std::uint64_t offset, const protocol::SessionEventEnvelope& envelope) {
  // Every event kind moves updated_at to its line's time, including kinds with no rule below.
  updated_at = envelope.at;
  std::visit(support::Overloaded{
                 [&](const ev::SessionStart& e) {
                   // Each field keeps its first value independently, so a later session_start
                   // fills only what earlier ones left empty.
                   if (!cwd) cwd = e.cwd;
                   if (!parent) parent = e.parent;
                   if (!model) model = e.model;
                 },
                 [&](const ev::TurnStart& e) {
                   ++turns;
                   // A prompt with no text, such as an image alone, leaves the summary empty, so
                   // the next turn with text supplies it. approval_policy is overwritten every
                   // turn, even with none.
                   if (summary.empty()) summary = summarize_message(e.input);
                   approval_policy = e.approval_policy;
                 },
                 [&](const ev::ModelRequest& e) {
                   // Only a request that carries messages marks a line the conversation can be
                   // rebuilt from. reasoning_effort follows every request, while last_step_model
                   // keeps its value when a request names no model.
                   if (!e.messages.empty()) baseline = offset;
                   reasoning_effort = e.reasoning_effort;
                   if (e.model) last_step_model = e.model;
                 },
                 [&](const ev::ModelResponse& e) {
                   // Zero input tokens count as unreported and keep the previous figure;
                   // turn_input below follows the same rule.
                   if (e.usage.input_tokens != 0) context_input = e.usage.input_tokens;
                 },
                 [&](const ev::TurnEnd& e) {
                   add_usage(usage, e.usage);
                   if (e.usage.input_tokens != 0) turn_input = e.usage.input_tokens;
                 },
                 [&](const ev::SubagentEnd& e) { add_usage(usage, e.usage); },
                 [&](const ev::Checkpoint& e) { snapshots.insert_or_assign(e.user_turn, e.snapshot); },
                 [&](const ev::Rewound& e) {
                   // A rewind without history changes neither the baseline nor the snapshots.
                   if (!e.history) return;
                   baseline = offset;
                   // Compaction leaves fewer user messages than were
                   // numbered; lines that name the numbering say where it is.
                   const std::uint64_t users = e.next_user_turn.value_or(user_messages(*e.history));
                   // Drops the snapshots of user turns numbered `users` and above; for example, a
                   // history with two user messages keeps turns 0 and 1.
                   snapshots.erase(snapshots.lower_bound(users), snapshots.end());
                 },
                 [](const auto&) {},
             },
             envelope.event);
}

std::optional<std::filesystem::path> meta_path_for(const std::filesystem::path& log) {
  const std::filesystem::path name = log.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name == "rollout.jsonl") return log.parent_path() / "meta.json";
  std::filesystem::path meta = log;
  meta.replace_extension("meta.json");
  return meta;
}

json::Read<void> read_json(const json::Node& node, SessionMeta& out) {
  // With accept_array, the record may also be an array of its values in field order. A missing
  // required field fails the read, while missing optional fields stay empty.
  return json::read_record(node, {.expecting = "struct SessionMeta", .accept_array = true},
                           {
                               json::required("version", out.version),
                               json::optional("cwd", out.cwd),
                               json::optional("parent", out.parent),
                               json::required("updated_at", out.updated_at),
                               json::required("turns", out.turns),
                               json::required("summary", out.summary),
                               json::required("usage", out.usage),
                               json::required("context_input", out.context_input),
                               json::optional("model", out.model),
                               json::optional("last_step_model", out.last_step_model),
                               json::optional("reasoning_effort", out.reasoning_effort),
                               json::optional("approval_policy", out.approval_policy),
                               json::defaulted("snapshots",
                                               [&out](const json::Node& n) { return read_snapshots(n, out.snapshots); }),
                               json::optional("baseline", out.baseline),
                               json::required("bytes_scanned", out.bytes_scanned),
                               json::required("turn_input", out.turn_input),
                           });
}

void write_json(json::Writer& w, const SessionMeta& meta) {
  w.begin_object();
  json::write_field(w, "version", meta.version);
  json::write_field(w, "cwd", meta.cwd);
  json::write_field(w, "parent", meta.parent);
  json::write_field(w, "updated_at", meta.updated_at);
  json::write_field(w, "turns", meta.turns);
  json::write_field(w, "summary", meta.summary);
  json::write_field(w, "usage", meta.usage);
  json::write_field(w, "context_input", meta.context_input);
  json::write_field(w, "model", meta.model);
  json::write_field(w, "last_step_model", meta.last_step_model);
  json::write_field(w, "reasoning_effort", meta.reasoning_effort);
  json::write_field(w, "approval_policy", meta.approval_policy);
  // Snapshots are written by hand with decimal-text keys to match read_snapshots; std::map orders
  // them numerically, so 2 comes before 10.
  w.key("snapshots");
  w.begin_object();
  for (const auto& [turn, snapshot] : meta.snapshots) {
    w.key(std::to_string(turn));
    w.string(snapshot);
  }
  w.end_object();
  json::write_field(w, "baseline", meta.baseline);
  json::write_field(w, "bytes_scanned", meta.bytes_scanned);
  json::write_field(w, "turn_input", meta.turn_input);
  w.end_object();
}

std::string SessionMeta::to_json_text() const { return json::to_text(*this); }

std::optional<SessionMeta> SessionMeta::read(const std::filesystem::path& log, std::uint64_t log_length) {
  auto path = meta_path_for(log);
  if (!path) return std::nullopt;
  auto text = detail::read_file_from(*path);
  if (!text || !support::utf8::is_valid(*text)) return std::nullopt;
  auto meta = json::read_text<SessionMeta>(*text);
  // Any doubt yields nullopt and a rebuild from the transcript: a missing or non-UTF-8 file, a
  // parse failure, another version, or bytes_scanned past the transcript's end, which means the
  // transcript was cut or replaced.
  if (!meta || meta->version != 1 || meta->bytes_scanned > log_length) return std::nullopt;
  return std::move(*meta);
}

bool SessionMeta::write(const std::filesystem::path& log) const {
  auto path = meta_path_for(log);
  if (!path) return false;
  // No sync: every reader can rebuild the record from the transcript.
  return support::write_atomically(*path, to_json_text(), {.mode = 0600, .sync = false}).has_value();
}

namespace detail {

void warn_unreadable_line(const json::ReadError& error) {
  support::logging::logger(log_target::kRollout)
      ->warn("skipping unreadable session log line error={}", error.to_string());
}

void warn_not_utf8_line(std::uint64_t offset) {
  support::logging::logger(log_target::kRollout)->warn("skipping session log line that is not UTF-8 offset={}", offset);
}

// Checks ASCII white space byte by byte, and validates and decodes the line only when some other
// byte appears; an empty line counts as blank.
bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') {
      // Only ASCII is checked byte-wise; other white space is rare enough to decode.
      return support::utf8::is_valid(line) && support::utf8::trim_white_space(line).empty();
    }
  }
  return true;
}

// changed comes back true when there was no usable stored record or any line was folded, which
// tells the caller to write the record back.
std::expected<Refreshed, RolloutError> refresh(const std::filesystem::path& log) {
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return std::unexpected(RolloutError::io(log, {errno, std::system_category()}));
  const auto length = static_cast<std::uint64_t>(st.st_size);

  Refreshed out;
  if (auto stored = SessionMeta::read(log, length)) {
    out.meta = std::move(*stored);
  } else {
    out.changed = true;
  }
  // Nothing lies past the stored offset, so the stored record is current; read() has already
  // refused an offset beyond the file's length.
  if (out.meta.bytes_scanned >= length) return out;

  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(RolloutError::io(log, {errno, std::system_category()}));
  const std::uint64_t scanned_before = out.meta.bytes_scanned;

  std::string pending;  // bytes of a line not yet ended
  // Reads 64 KiB blocks with pread at an explicit offset starting at bytes_scanned, so only the
  // unread tail is touched; a line spanning two blocks is gathered in pending.
  std::string buffer(std::size_t{1} << 16, '\0');
  auto pos = static_cast<off_t>(out.meta.bytes_scanned);
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), pos);
    if (n < 0) {
      // An interrupted read is retried; any other failure closes the descriptor and fails the
      // refresh.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(RolloutError::io(log, {err, std::system_category()}));
    }
    // The loop ends when pread returns 0, not at the stat length, so lines appended in the
    // meantime are folded too.
    if (n == 0) break;
    pos += n;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      std::string_view line;
      if (pending.empty()) {
        line = chunk.substr(0, nl);
      } else {
        pending.append(chunk.substr(0, nl));
        line = pending;
      }
      chunk.remove_prefix(nl + 1);
      // start is the offset of the line's first byte. bytes_scanned moves past the newline whether
      // the line is folded, blank or skipped, so a bad line is never read again.
      const std::uint64_t start = out.meta.bytes_scanned;
      out.meta.bytes_scanned += line.size() + 1;
      if (!support::utf8::is_valid(line)) {
        warn_not_utf8_line(start);
      } else if (!is_blank(line)) {
        if (auto envelope = protocol::read_line(line)) {
          out.meta.apply(start, *envelope);
        } else {
          warn_unreadable_line(envelope.error());
        }
      }
      // Cleared after each complete line; an unfinished remainder at end of file stays here and is
      // discarded, and its bytes are not counted.
      pending.clear();
    }
  }
  ::close(fd);
  if (out.meta.bytes_scanned != scanned_before) out.changed = true;
  // A last line without its newline is still being written (or was torn by a
  // crash): it is left for a later fold, so bytes_scanned stays at its start.
  return out;
}

}  // namespace detail

// Drops the changed flag; a caller that wants to write the record back only when needed uses
// detail::refresh.
std::expected<SessionMeta, RolloutError> SessionMeta::refreshed(const std::filesystem::path& log) {
  auto r = detail::refresh(log);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->meta);
}

}  // namespace vesk::core
