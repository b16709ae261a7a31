// The agent's persistent memory: a directory of short Markdown entries, one
// `<name>.md` file each, shared by every session pointed at it. Every call goes
// to the directory (nothing is cached), and every change is a whole-file
// replace through a temporary file and a rename, so a reader never sees half
// an entry. Calls block on the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::memory {

// 1 to 64 of a-z, 0-9, `_`, `-`; the first a letter or digit.
bool valid_name(std::string_view name);

struct Entry {
  std::string name;
  std::string first_line;  // the title line, may be empty
  std::uint64_t bytes = 0;

  bool operator==(const Entry&) const = default;
};

struct Saved {
  std::size_t bytes = 0;
  bool operator==(const Saved&) const = default;
};
struct Deleted {
  bool operator==(const Deleted&) const = default;
};
using Written = std::variant<Saved, Deleted>;

struct InvalidName {
  std::string name;
};
struct NoSuchMemory {
  std::string name;
  std::vector<std::string> available;
};
struct EntryTooLarge {
  std::string name;
  std::size_t size = 0;
  std::size_t limit = 0;
};
struct IoFailure {
  std::string message;
};

class StoreError {
 public:
  using Kind = std::variant<InvalidName, NoSuchMemory, EntryTooLarge, IoFailure>;
  explicit StoreError(Kind kind) : kind_(std::move(kind)) {}

  const Kind& kind() const { return kind_; }
  // "invalid_name", "no_such_memory", "entry_too_large" or "memory_io".
  std::string_view code() const;
  std::string message() const;

 private:
  Kind kind_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The title line of an entry's text: the first non-blank line, trimmed, its
// leading `#`s dropped, cut to 100 characters with an ellipsis.
std::string first_line(std::string_view text);

class Store {
 public:
  Store(std::filesystem::path dir, std::size_t entry_max_bytes) : dir_(std::move(dir)), max_(entry_max_bytes) {}

  const std::filesystem::path& dir() const { return dir_; }
  std::size_t entry_max_bytes() const { return max_; }

  StoreResult<std::filesystem::path> path(std::string_view name) const;
  StoreResult<std::string> read(std::string_view name) const;
  // Sorted by name; a directory that does not exist holds no entries.
  StoreResult<std::vector<Entry>> list() const;
  // The listed names, or none when the listing fails.
  std::vector<std::string> names() const;
  StoreError missing(std::string_view name) const;
  // Adds `content` on a line of its own, creating the entry when missing.
  StoreResult<Written> append(std::string_view name, std::string_view content) const;
  // Overwrites the entry; empty content deletes it.
  StoreResult<Written> replace(std::string_view name, std::string_view content) const;

  // Writes `bytes` to `target` inside `dir` (created when missing) through a
  // temporary file and a rename; the file ends with mode 0600.
  // Fails with the system's text, naming the file it was working on.
  static std::expected<void, std::string> write_atomic(const std::filesystem::path& dir,
                                                       const std::filesystem::path& target, std::string_view bytes);

 private:
  std::filesystem::path dir_;
  std::size_t max_;
};

}  // namespace vesk::memory
