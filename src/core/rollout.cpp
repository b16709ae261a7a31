#include "core/rollout.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/log_targets.hpp"
#include "core/session_meta_internal.hpp"
#include "core/store_io.hpp"
#include "support/logging.hpp"
#include "support/rfc3339.hpp"
#include "support/utf8.hpp"

namespace vesk::core {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool rewrites_meta(const protocol::SessionEvent& event) {
  return std::holds_alternative<protocol::events::SessionStart>(event) ||
         std::holds_alternative<protocol::events::TurnEnd>(event);
}

// The length of the file up to and including its last newline: where a last
// line without its newline starts.
std::expected<std::uint64_t, std::error_code> complete_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  auto end = static_cast<off_t>(st.st_size);
  char buffer[4096];
  while (end > 0) {
    const off_t start = end > static_cast<off_t>(sizeof buffer) ? end - static_cast<off_t>(sizeof buffer) : 0;
    const auto want = static_cast<std::size_t>(end - start);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, buffer + got, want - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_error());
      if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = want; i > 0; --i) {
      if (buffer[i - 1] == '\n') return static_cast<std::uint64_t>(start) + i;
    }
    end = start;
  }
  return 0;
}

// One line of a transcript (its line feed taken off) into `out`, or passed
// over with the warning it deserves. The recorder asks the same of a last
// line without its line feed, so what a resumed session reads and what the
// file keeps are one decision.
void read_line_into(std::string_view line, std::uint64_t start, bool torn,
                    std::vector<protocol::SessionEventEnvelope>& out) {
  // A last line without its line feed either lost only the line feed (it
  // reads whole, and the recorder ends it before appending) or was cut by a
  // crash mid-append, where the kernel can split a large write anywhere,
  // even inside a character: that one is not part of the session, is passed
  // over without a warning, and the recorder cuts it away.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!support::utf8::is_valid(line)) {
    if (!torn) detail::warn_not_utf8_line(start);
    return;
  }
  if (detail::is_blank(line)) return;
  if (auto envelope = protocol::read_line(line)) {
    out.push_back(std::move(*envelope));
  } else if (!torn) {
    detail::warn_unreadable_line(envelope.error());
  }
}

std::expected<std::string, std::error_code> read_range(int fd, std::uint64_t from, std::uint64_t to) {
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Settles a last line that has no line feed, bytes [complete, size) of the
// file, before anything is appended after it: one that reads whole lost only
// its line feed and was read into the history, so it is kept and ended; one
// that does not was torn mid-write and is cut away.
std::expected<void, RolloutError> end_last_line(int fd, const std::filesystem::path& path, std::uint64_t complete,
                                                std::uint64_t size) {
  if (complete >= size) return {};
  auto tail = read_range(fd, complete, size);
  if (!tail) return std::unexpected(RolloutError::io(path, tail.error()));
  std::vector<protocol::SessionEventEnvelope> kept;
  read_line_into(*tail, complete, true, kept);
  const auto log = support::logging::logger(log_target::kRollout);
  if (!kept.empty()) {
    log->warn("ending a last line that lacked its newline in the session log path={}",
              support::utf8::decode_lossy(path.native()));
    if (auto written = write_all(fd, "\n"); !written) return std::unexpected(RolloutError::io(path, written.error()));
    return {};
  }
  log->warn("cutting an unfinished last line from the session log path={} bytes={}",
            support::utf8::decode_lossy(path.native()), size - complete);
  if (::ftruncate(fd, static_cast<off_t>(complete)) != 0) return std::unexpected(RolloutError::io(path, last_error()));
  return {};
}

}  // namespace

RolloutRecorder::RolloutRecorder(SessionMeta meta, std::filesystem::path path, int fd, RecorderOptions options)
    : meta_(std::move(meta)), path_(std::move(path)), fd_(fd), options_(std::move(options)) {}

std::expected<RolloutRecorder, RolloutError> RolloutRecorder::create(const std::filesystem::path& path,
                                                                     RecorderOptions options) {
  // O_APPEND keeps every line at the end even if someone else extends the
  // file; read access lets a torn tail be found.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(RolloutError::io(path, last_error()));
  auto fail = [&](RolloutError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };

  // Two writers would interleave lines and fold different metadata; the lock
  // goes with the descriptor, so a crashed writer never leaves it behind.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(RolloutError::io(path, "the session is being written by another process",
                                   std::make_error_code(std::errc::resource_unavailable_try_again)));
    }
    return fail(RolloutError::io(path, last_error()));
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(RolloutError::io(path, last_error()));
  auto complete = complete_length(fd);
  if (!complete) return fail(RolloutError::io(path, complete.error()));
  if (auto ended = end_last_line(fd, path, *complete, static_cast<std::uint64_t>(st.st_size)); !ended) {
    return fail(std::move(ended.error()));
  }

  auto meta = SessionMeta::refreshed(path);
  if (!meta) return fail(std::move(meta.error()));
  if (!options.clock) options.clock = std::make_shared<support::SystemClock>();
  return RolloutRecorder(std::move(*meta), path, fd, std::move(options));
}

RolloutRecorder::RolloutRecorder(RolloutRecorder&& other) noexcept
    : meta_(std::move(other.meta_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      options_(std::move(other.options_)),
      dirty_tail_(other.dirty_tail_),
      meta_behind_(other.meta_behind_) {}

RolloutRecorder& RolloutRecorder::operator=(RolloutRecorder&& other) noexcept {
  if (this != &other) {
    close();
    meta_ = std::move(other.meta_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    options_ = std::move(other.options_);
    dirty_tail_ = other.dirty_tail_;
    meta_behind_ = other.meta_behind_;
  }
  return *this;
}

RolloutRecorder::~RolloutRecorder() { close(); }

void RolloutRecorder::close() noexcept {
  if (fd_ < 0) return;
  try {
    if (meta_behind_) meta_.write(path_);
  } catch (...) {  // NOLINT: a destructor must not throw; the next reader rebuilds meta.json
  }
  ::close(fd_);  // releases the lock
  fd_ = -1;
}

std::expected<void, RolloutError> RolloutRecorder::cut_torn_tail() {
  // We hold the lock, so the file ends where our last whole line ended.
  if (::ftruncate(fd_, static_cast<off_t>(meta_.bytes_scanned)) != 0) {
    return std::unexpected(RolloutError::io(path_, last_error()));
  }
  dirty_tail_ = false;
  return {};
}

std::expected<void, RolloutError> RolloutRecorder::sync() {
  if (fd_ < 0) return std::unexpected(RolloutError::io(path_, std::make_error_code(std::errc::bad_file_descriptor)));
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(RolloutError::io(path_, std::error_code(errno, std::generic_category())));
  }
  return {};
}

std::expected<void, RolloutError> RolloutRecorder::append(protocol::SessionEvent event) {
  if (fd_ < 0) return std::unexpected(RolloutError::io(path_, std::make_error_code(std::errc::bad_file_descriptor)));
  if (dirty_tail_) {
    if (auto cut = cut_torn_tail(); !cut) return cut;
  }
  protocol::SessionEventEnvelope envelope{support::format_rfc3339(options_.clock->wall_now()), std::move(event)};
  const std::string line = protocol::write_line(envelope);
  if (auto written = write_all(fd_, line); !written) {
    dirty_tail_ = true;
    return std::unexpected(RolloutError::io(path_, written.error()));
  }
  const std::uint64_t offset = meta_.bytes_scanned;
  meta_.bytes_scanned += line.size();
  meta_.apply(offset, envelope);
  // Best effort: readers rebuild it.
  meta_behind_ = rewrites_meta(envelope.event) ? !meta_.write(path_) : true;
  return {};
}

std::expected<void, RolloutError> append_beside_recorder(const std::filesystem::path& path,
                                                         protocol::SessionEvent event) {
  const std::string line =
      protocol::write_line({support::format_rfc3339(std::chrono::system_clock::now()), std::move(event)});
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(RolloutError::io(path, last_error()));
  // One write, never a loop: a second write could land after the other
  // writer's line and split ours in two.
  ssize_t n = 0;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const auto error = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) return std::unexpected(RolloutError::io(path, error));
  return {};
}

namespace {

// Enough of a line to see the kind the recorder wrote at its start.
constexpr std::size_t kKindPrefix = 256;

// The kind of a line as the recorder writes it (`{"at":"…","kind":"…"`);
// none when the line starts any other way.
std::optional<std::string_view> written_kind(std::string_view line) {
  constexpr std::string_view kAt = R"({"at":")";
  constexpr std::string_view kKind = R"(","kind":")";
  if (!line.starts_with(kAt)) return std::nullopt;
  line.remove_prefix(kAt.size());
  const std::size_t end = line.find_first_of("\"\\");
  if (end == std::string_view::npos || line[end] != '"') return std::nullopt;
  line.remove_prefix(end);
  if (!line.starts_with(kKind)) return std::nullopt;
  line.remove_prefix(kKind.size());
  const std::size_t word = line.find_first_of("\"\\");
  if (word == std::string_view::npos || line[word] != '"') return std::nullopt;
  return line.substr(0, word);
}

}  // namespace

std::expected<std::vector<protocol::SessionEventEnvelope>, RolloutError> read_log_from(
    const std::filesystem::path& path, std::uint64_t offset) {
  auto text = detail::read_file_from(path, offset);
  if (!text) return std::unexpected(RolloutError::io(path, text.error()));
  std::vector<protocol::SessionEventEnvelope> out;
  std::string_view rest = *text;
  std::uint64_t at = offset;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const bool torn = nl == std::string_view::npos;
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(torn ? rest.size() : nl + 1);
    read_line_into(line, at, torn, out);
    at += line.size() + 1;
  }
  return out;
}

std::expected<std::vector<protocol::SessionEventEnvelope>, RolloutError> read_log_kinds_from(
    const std::filesystem::path& path, std::uint64_t offset, std::span<const std::string_view> kinds) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(RolloutError::io(path, last_error()));
  std::vector<protocol::SessionEventEnvelope> out;
  std::vector<char> buffer(1u << 20);
  std::string line;        // the current line, while it is kept
  bool decided = false;    // whether the current line's kind was looked at
  bool skipping = false;   // the current line is of a kind nobody asked for
  std::uint64_t start = offset;  // where the current line begins
  auto decide = [&] {
    decided = true;
    const auto kind = written_kind(line);
    if (kind && std::ranges::find(kinds, *kind) == kinds.end()) {
      skipping = true;
      line.clear();
    }
  };
  // A line kept because its start did not tell its kind may still be of another.
  auto keep = [&](bool torn) {
    const std::size_t before = out.size();
    read_line_into(line, start, torn, out);
    if (out.size() > before && std::ranges::find(kinds, protocol::kind_word(out.back().event)) == kinds.end()) {
      out.pop_back();
    }
  };
  auto pos = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(RolloutError::io(path, error));
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    const auto chunk_at = static_cast<std::uint64_t>(pos);
    pos += n;
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!skipping) line.append(piece);
      if (!decided && line.size() >= kKindPrefix) decide();
      if (nl == std::string_view::npos) break;
      if (!decided) decide();
      if (!skipping) keep(false);
      start = chunk_at + static_cast<std::uint64_t>(piece.data() - buffer.data()) + nl + 1;
      chunk.remove_prefix(nl + 1);
      line.clear();
      decided = false;
      skipping = false;
    }
  }
  ::close(fd);
  if (!line.empty() && !skipping) {
    if (!decided) decide();
    if (!skipping) keep(true);
  }
  return out;
}

}  // namespace vesk::core
