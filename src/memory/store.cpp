/*
 * Keeps named memory entries as <name>.md files in a single directory. Reads and listings go
 * straight to the files. append and replace first take an exclusive flock on ".lock" in that
 * directory, then read, modify and write through an atomic, synced replace with mode 0600. Every
 * failure becomes a StoreError whose code is a fixed string and whose message is written for the
 * model; NoSuchMemory also lists the current names. list supplies the entries that the summary
 * uses, each with a title cut from its first non-blank line.
 */
#include "memory/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/atomic_file.hpp"
#include "support/fd_io.hpp"
#include "support/overloaded.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace vesk::memory {

namespace fs = std::filesystem;

namespace {

// This must agree with the "at most 64 characters" promised in the InvalidName message.
constexpr std::size_t kNameMax = 64;
// The cap is counted in characters, not bytes; first_line appends an ellipsis when it cuts.
constexpr std::size_t kTitleChars = 100;

// Only ASCII lowercase letters and digits pass, so uppercase and non-ASCII names are rejected.
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string os_text(int error) { return std::strerror(error); }

// The whole file as UTF-8, or the reason it could not be had.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  // The read error is an errno-style value, which os_text turns into its strerror text.
  auto read = support::read_file_to_end(path.c_str());
  if (!read) return std::unexpected(fmt::format("could not read {}: {}", path.string(), os_text(read.error())));
  std::string text = std::move(*read);
  if (!support::utf8::is_valid(text)) {
    return std::unexpected(fmt::format("{} is not valid UTF-8", path.string()));
  }
  return text;
}

std::string at_path(std::string_view error, const fs::path& path) {
  return fmt::format("{} at path \"{}\"", error, path.string());
}

StoreError io(std::string message) { return StoreError(IoFailure{std::move(message)}); }

// The directory's lock, held for one read-modify-write of an entry: two
// processes appending at once would otherwise both read the old text, and
// the second rename would drop the first one's line. Closing the descriptor
// lets it go. Only writes create the directory: without `create` a missing
// one gives no descriptor (and no error), as there is nothing to guard.
StoreResult<support::UniqueFd> lock_entries(const fs::path& dir, bool create) {
  // Writes create the directory first, so the lock file below can always be made.
  if (create) {
    if (auto made = support::create_directories(dir, 0700); !made) return std::unexpected(io(made.error().message));
  }
  const fs::path file = dir / ".lock";
  // O_NOFOLLOW refuses a lock path that is a symlink, and O_CLOEXEC keeps the lock descriptor out
  // of child processes.
  support::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // O_CREAT makes the file only: ENOENT is the directory missing.
  if (!fd && !create && errno == ENOENT) return fd;
  if (!fd) return std::unexpected(io(at_path(os_text(errno), file)));
  // Blocks until any other holder lets go; a signal interrupting the wait retries it instead of
  // failing.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(io(at_path(os_text(errno), file)));
  }
  return fd;
}

}  // namespace

// For example "a-1" and "9_x" pass, while "", "-a", "A" and any 65-character name fail. This also
// keeps '/' and '.' out of the paths that path() builds.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kNameMax || !lower_or_digit(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

// These codes are fixed strings, separate from the wording that message() produces.
std::string_view StoreError::code() const {
  return std::visit(support::Overloaded{[](const InvalidName&) { return std::string_view("invalid_name"); },
                                        [](const NoSuchMemory&) { return std::string_view("no_such_memory"); },
                                        [](const EntryTooLarge&) { return std::string_view("entry_too_large"); },
                                        [](const IoFailure&) { return std::string_view("memory_io"); }},
                    kind_);
}

std::string StoreError::message() const {
  return std::visit(
      support::Overloaded{
          [](const InvalidName& e) {
            return fmt::format("`{}` is not a valid memory name: use lowercase letters, digits, `-` and `_`, starting "
                               "with a letter or digit, at most 64 characters",
                               e.name);
          },
          [](const NoSuchMemory& e) {
            // When there are no entries, the message says so instead of showing an empty list.
            const std::string list = e.available.empty()
                                         ? std::string("there are no memories yet")
                                         : fmt::format("existing memories: {}", fmt::join(e.available, ", "));
            return fmt::format("no memory named `{}`; {}", e.name, list);
          },
          [](const EntryTooLarge& e) {
            return fmt::format("`{}` would be {} bytes, over the {}-byte limit for one entry; keep entries short — "
                               "split it or drop what is stale",
                               e.name, e.size, e.limit);
          },
          [](const IoFailure& e) { return fmt::format("memory storage failed: {}", e.message); }},
      kind_);
}

// Takes the first line that is not blank once a trailing CR and white space are trimmed, strips
// leading '#' marks and then leading white space, and cuts the result to 100 characters plus "…".
// For example "\n## Title \r\n" gives "Title". Testing pos <= size also checks the last segment,
// and empty text gives "".
std::string first_line(std::string_view text) {
  std::string_view line;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view candidate = text.substr(pos, end - pos);
    if (!candidate.empty() && candidate.back() == '\r') candidate.remove_suffix(1);
    candidate = support::utf8::trim_white_space(candidate);
    if (!candidate.empty()) {
      line = candidate;
      break;
    }
    pos = end + 1;
  }
  while (!line.empty() && line.front() == '#') line.remove_prefix(1);
  line = support::utf8::trim_white_space_start(line);
  if (support::utf8::count_chars(line) <= kTitleChars) return std::string(line);
  std::size_t at = 0;
  // An undecodable byte advances the position by one, so the cut always moves forward and stays
  // within the line.
  for (std::size_t i = 0; i < kTitleChars; ++i) {
    auto decoded = support::utf8::decode_at(line, at);
    at += decoded ? decoded->length : 1;
  }
  return std::string(line.substr(0, at)) + "…";
}

// The name is checked before any path is built, so an invalid name never reaches the filesystem.
StoreResult<fs::path> Store::path(std::string_view name) const {
  if (!valid_name(name)) return std::unexpected(StoreError(InvalidName{std::string(name)}));
  return dir_ / (std::string(name) + ".md");
}

StoreResult<std::string> Store::read(std::string_view name) const {
  auto file = path(name);
  if (!file) return std::unexpected(std::move(file.error()));
  std::error_code ec;
  // symlink_status does not follow links, so a symlink or any other non-regular file at the entry
  // path reports as a missing memory.
  const auto status = fs::symlink_status(*file, ec);
  if (ec || !fs::is_regular_file(status)) return std::unexpected(missing(name));
  auto text = read_text(*file);
  if (!text) return std::unexpected(io(std::move(text.error())));
  return std::move(*text);
}

// A missing directory gives an empty list. Names that are not valid UTF-8, do not end in .md, are
// not valid memory names, or are not regular files are skipped. An unreadable file is still
// listed, with an empty title. The result is sorted by name.
StoreResult<std::vector<Entry>> Store::list() const {
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return entries;
    return std::unexpected(io(fmt::format("could not list {}: {}", dir_.string(), ec.message())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error stops the loop and is reported as a listing failure after it.
    if (ec) break;
    const std::string file_name = it->path().filename().string();
    if (!support::utf8::is_valid(file_name) || file_name.size() < 3 || !file_name.ends_with(".md")) continue;
    const std::string name = file_name.substr(0, file_name.size() - 3);
    if (!valid_name(name)) continue;
    const auto status = fs::symlink_status(it->path(), ec);
    if (ec) return std::unexpected(io(fmt::format("could not examine {}: {}", it->path().string(), ec.message())));
    if (!fs::is_regular_file(status)) continue;
    const auto size = fs::file_size(it->path(), ec);
    if (ec) return std::unexpected(io(fmt::format("could not examine {}: {}", it->path().string(), ec.message())));
    auto text = read_text(it->path());
    entries.push_back(Entry{name, first_line(text ? *text : std::string()), size});
  }
  if (ec) return std::unexpected(io(fmt::format("could not list {}: {}", dir_.string(), ec.message())));
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

std::vector<std::string> Store::names() const {
  std::vector<std::string> out;
  if (auto entries = list()) {
    for (auto& entry : *entries) out.push_back(std::move(entry.name));
  }
  return out;
}

StoreError Store::missing(std::string_view name) const { return StoreError(NoSuchMemory{std::string(name), names()}); }

// The lock is held across the read and the write, so concurrent appends each see the text the
// previous one wrote.
StoreResult<Written> Store::append(std::string_view name, std::string_view content) const {
  auto file = path(name);
  if (!file) return std::unexpected(std::move(file.error()));
  auto locked = lock_entries(dir_, true);
  if (!locked) return std::unexpected(std::move(locked.error()));
  std::string text;
  // A missing entry starts from empty text; any other read failure aborts before anything is
  // written.
  if (auto old = read(name)) {
    text = std::move(*old);
    if (!text.empty() && text.back() != '\n') text += '\n';
  } else if (!std::holds_alternative<NoSuchMemory>(old.error().kind())) {
    return std::unexpected(std::move(old.error()));
  }
  text += content;
  // The limit applies to the combined text. For example, old "a" plus content "b" becomes "a\nb",
  // which is 3 bytes checked against max_.
  if (text.size() > max_) return std::unexpected(StoreError(EntryTooLarge{std::string(name), text.size(), max_}));
  if (auto written = write_atomic(dir_, *file, text); !written) return std::unexpected(io(written.error()));
  return Saved{text.size()};
}

StoreResult<Written> Store::replace(std::string_view name, std::string_view content) const {
  auto file = path(name);
  if (!file) return std::unexpected(std::move(file.error()));
  // Empty content means delete. In that case the lock is taken without creating the directory, so
  // deleting from a store that does not exist leaves nothing behind.
  auto locked = lock_entries(dir_, !content.empty());
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (content.empty()) {
    if (!*locked) return std::unexpected(missing(name));  // no directory, so no entry
    if (::unlink(file->c_str()) == 0) return Deleted{};
    // An entry that vanished before the unlink reports as missing, just like one that never
    // existed.
    if (errno == ENOENT) return std::unexpected(missing(name));
    return std::unexpected(io(fmt::format("could not remove {}: {}", file->string(), os_text(errno))));
  }
  // Only writes are size-checked; a delete has no content to measure.
  if (content.size() > max_) return std::unexpected(StoreError(EntryTooLarge{std::string(name), content.size(), max_}));
  if (auto written = write_atomic(dir_, *file, content); !written) return std::unexpected(io(written.error()));
  return Saved{content.size()};
}

// Creates the directory if it is missing, clears temp files left by interrupted writers, and
// writes with a sync. Setting through_links to false means the write does not go through a symlink
// at the target.
std::expected<void, std::string> Store::write_atomic(const fs::path& dir, const fs::path& target,
                                                     std::string_view bytes) {
  if (auto made = support::create_directories(dir, 0700); !made) return std::unexpected(made.error().message);
  // What a writer killed mid-rename left; a live writer's file stays, being
  // locked. Clearing it is no reason to refuse the write.
  (void)support::remove_abandoned_temp_files_in(dir);
  auto written = support::write_atomically(target, bytes, {.mode = 0600, .sync = true, .through_links = false});
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace vesk::memory
