#include "checkpoint/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/hex.hpp"
#include "support/sha1.hpp"

namespace vesk::checkpoint::detail {

namespace {

// An entry starts with ctime, mtime, dev, ino, mode, uid, gid and size, each
// four bytes; the object name and two bytes of flags follow, then (from
// version 3, when the flags say so) two more.
constexpr std::size_t kStatBytes = 40;
constexpr std::size_t kModeOffset = 24;
constexpr std::uint16_t kAssumeValidFlag = 0x8000;
constexpr std::uint16_t kExtendedFlag = 0x4000;
constexpr std::uint16_t kStageBits = 0x3000;
constexpr std::uint16_t kNameLengthBits = 0x0fff;
constexpr std::uint16_t kIntentToAddFlag = 0x2000;
constexpr std::uint16_t kSkipWorktreeFlag = 0x4000;
constexpr std::uint32_t kTypeBits = 0170000;
constexpr std::uint32_t kGitlink = 0160000;
constexpr std::size_t kSha1Bytes = 20;

std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The stat data at the start of the entry at `at`, in git's order: ctime,
// mtime, device, inode, then (past the mode) uid, gid and size.
IndexStat stat_at(std::string_view body, std::size_t at) {
  auto word = [&](std::size_t n) { return big_endian(body, at + 4 * n, 4); };
  return IndexStat{word(0), word(1), word(2), word(3), word(4), word(5), word(7), word(8), word(9)};
}

// The number git writes before a version-4 name: how many bytes of the
// previous name to drop. Seven bits a byte, high bit "more follows", and each
// continuation adds one first, so every value has a single form. A number
// git would take as too large is not read.
std::optional<std::size_t> prefix_to_drop(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int used = 0; at < bytes.size() && used < 8; ++used) {
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value = value << 7 | (byte & 0x7f);
    if ((byte & 0x80) == 0) return static_cast<std::size_t>(value);
    ++value;
  }
  return std::nullopt;
}

// Reads the name of the entry whose name starts at `at` into `name` (which
// holds the previous entry's name, against which version 4 spells it) and
// moves `at` past the entry. The name's length is the one in the entry's
// flags, as git reads it, unless it is too long for them; false where the
// bytes give a name of another length (a NUL inside, or none after it),
// where readers of the index could tell two names apart.
bool read_name(std::string_view body, std::uint32_t version, std::size_t entry_at, std::size_t length, bool first,
               std::size_t& at, std::string& name) {
  if (version == 4) {
    const auto drop = prefix_to_drop(body, at);
    // git drops nothing from before the first entry, whatever the number says.
    if (!drop || (!first && *drop > name.size())) return false;
    const std::size_t end = body.find('\0', at);
    if (end == std::string_view::npos) return false;
    name.resize(first ? 0 : name.size() - *drop);
    name.append(body.substr(at, end - at));
    if (length != kNameLengthBits && name.size() != length) return false;
    at = end + 1;
    return true;
  }
  const std::size_t end = body.find('\0', at);
  if (end == std::string_view::npos) return false;
  if (length != kNameLengthBits && end - at != length) return false;
  // NUL-padded to a multiple of eight, with at least one NUL.
  const std::size_t next = entry_at + ((at - entry_at + (end - at) + 8) & ~std::size_t{7});
  if (next > body.size()) return false;
  name.assign(body.substr(at, end - at));
  at = next;
  return true;
}

// Whether the file's last bytes are the checksum git writes of everything
// before them. Twenty NULs stand for none, which git writes when told to skip
// it and takes without a check.
bool checksum_holds(std::string_view body, std::string_view checksum) {
  if (checksum.find_first_not_of('\0') == std::string_view::npos) return true;
  std::string written;
  for (const char byte : checksum) {
    written += support::hex::lower_digit(static_cast<unsigned char>(byte) >> 4);
    written += support::hex::lower_digit(static_cast<unsigned char>(byte));
  }
  return support::sha1_hex(body) == written;
}

// Extensions follow the entries, each a four-byte signature and a length.
// One whose signature starts with other than a capital is one git must
// understand to read the index at all: a split index keeps most entries in
// another file, a sparse one folds whole directories into one entry, and an
// unknown one git refuses. The end-of-entries and offset tables let git read
// the entries in parallel blocks from where they say: they must say where
// this reading found them. `starts` holds each entry's offset and, last, the
// end of the entries.
bool extensions_hide_nothing(std::string_view body, const std::vector<std::size_t>& starts) {
  constexpr std::size_t kEndOfEntriesBytes = 4 + kSha1Bytes;
  std::size_t at = starts.back();
  bool end_of_entries_last = false;
  while (body.size() - at >= 8) {
    const std::string_view signature = body.substr(at, 4);
    const std::size_t length = big_endian(body, at + 4, 4);
    if (signature[0] < 'A' || signature[0] > 'Z' || length > body.size() - at - 8) return false;
    const std::string_view data = body.substr(at + 8, length);
    end_of_entries_last = false;
    if (signature == "EOIE") {
      if (length != kEndOfEntriesBytes || big_endian(data, 0, 4) != starts.back()) return false;
      end_of_entries_last = true;
    } else if (signature == "IEOT") {
      if (length < 12 || (length - 4) % 8 != 0 || big_endian(data, 0, 4) != 1) return false;
      std::size_t entry = 0;
      for (std::size_t block = 4; block < length; block += 8) {
        if (entry >= starts.size() - 1 || big_endian(data, block, 4) != starts[entry]) return false;
        entry += big_endian(data, block + 4, 4);
      }
      if (entry != starts.size() - 1) return false;
    }
    at += 8 + length;
  }
  if (at != body.size()) return false;
  // git looks for the end-of-entries extension where it would be last,
  // however the extensions before it are laid out.
  constexpr std::size_t kEndOfEntriesWhole = 8 + kEndOfEntriesBytes;
  const bool trailer_looks_like_one = body.size() >= kEndOfEntriesWhole &&
                                      body.substr(body.size() - kEndOfEntriesWhole, 4) == "EOIE" &&
                                      big_endian(body, body.size() - kEndOfEntriesWhole + 4, 4) == kEndOfEntriesBytes;
  return !trailer_looks_like_one || end_of_entries_last;
}

}  // namespace

std::optional<std::vector<IndexEntry>> index_entries(std::string_view index, std::size_t hash_size) {
  if (hash_size != kSha1Bytes) return std::nullopt;
  if (index.size() < 12 + hash_size || index.substr(0, 4) != "DIRC") return std::nullopt;
  const std::uint32_t version = big_endian(index, 4, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = big_endian(index, 8, 4);
  const std::string_view body = index.substr(0, index.size() - hash_size);
  if (!checksum_holds(body, index.substr(body.size()))) return std::nullopt;
  // Every entry takes more than this many bytes: a count beyond it is a lie.
  const std::size_t fixed = kStatBytes + hash_size + 2;
  if (count > body.size() / fixed) return std::nullopt;

  std::vector<IndexEntry> entries;
  entries.reserve(count);
  std::vector<std::size_t> starts;
  starts.reserve(std::size_t{count} + 1);
  std::string name;
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (body.size() - at < fixed) return std::nullopt;
    starts.push_back(at);
    IndexEntry entry;
    entry.stat = stat_at(body, at);
    entry.mode = big_endian(body, at + kModeOffset, 4);
    entry.id = body.substr(at + kStatBytes, hash_size);
    const std::uint32_t flags = big_endian(body, at + kStatBytes + hash_size, 2);
    entry.stage = (flags & kStageBits) >> 12;
    entry.assume_valid = (flags & kAssumeValidFlag) != 0;
    std::size_t name_at = at + fixed;
    if ((flags & kExtendedFlag) != 0) {
      if (version < 3 || body.size() - name_at < 2) return std::nullopt;
      const std::uint32_t more = big_endian(body, name_at, 2);
      // git refuses an index with a flag it does not know.
      if ((more & ~(kIntentToAddFlag | kSkipWorktreeFlag)) != 0) return std::nullopt;
      entry.intent_to_add = (more & kIntentToAddFlag) != 0;
      entry.skip_worktree = (more & kSkipWorktreeFlag) != 0;
      name_at += 2;
    }
    if (!read_name(body, version, at, flags & kNameLengthBits, i == 0, name_at, name)) return std::nullopt;
    entry.path = name;
    entries.push_back(std::move(entry));
    at = name_at;
  }
  starts.push_back(at);
  if (!extensions_hide_nothing(body, starts)) return std::nullopt;
  return entries;
}

bool mode_git_writes(std::uint32_t mode) {
  return mode == 0100644 || mode == 0100755 || mode == 0120000 || mode == kGitlink;
}

std::vector<std::string> gitlinks_among(const std::vector<IndexEntry>& entries) {
  std::vector<std::string> gitlinks;
  for (const IndexEntry& entry : entries) {
    if ((entry.mode & kTypeBits) == kGitlink) gitlinks.push_back(entry.path);
  }
  return gitlinks;
}

std::optional<std::vector<std::string>> gitlinks_in_index(std::string_view index, std::size_t hash_size) {
  auto entries = index_entries(index, hash_size);
  if (!entries) return std::nullopt;
  return gitlinks_among(*entries);
}

namespace {

// The file mapped for one reading; git replaces an index by renaming a new
// file over it, so the mapped one never shrinks underneath.
class MappedFile {
 public:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { ::munmap(data_, size_); }
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_;
  std::size_t size_;
};

CheckpointError file_error(const std::string& path, int code) {
  return CheckpointError::io(path, {code, std::generic_category()});
}

}  // namespace

namespace {

// The index open as `fd`, found as `st`; closes `fd`.
std::expected<std::optional<std::vector<IndexEntry>>, CheckpointError> read_open_index(const std::string& path, int fd,
                                                                                       const struct stat& st) {
  if (st.st_size == 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int e = errno;
  ::close(fd);
  if (data == MAP_FAILED) return std::unexpected(file_error(path, e));
  const MappedFile mapped(data, size);
  return index_entries(mapped.bytes(), kSha1Bytes);
}

// The file found as `st` is the one read before: the same file, neither
// replaced (git renames a new index over the old) nor written in place.
bool same_file(const struct stat& a, const struct stat& b) {
  const auto same_time = [](const struct timespec& x, const struct timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) &&
         same_time(a.st_ctim, b.st_ctim);
}

}  // namespace

std::expected<std::optional<std::vector<IndexEntry>>, CheckpointError> read_index_file(const std::string& path,
                                                                                       struct timespec* modified) {
  if (modified != nullptr) *modified = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::vector<IndexEntry>{};
  if (fd < 0) return std::unexpected(file_error(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(file_error(path, e));
  }
  if (modified != nullptr) *modified = st.st_mtim;
  return read_open_index(path, fd, st);
}

std::expected<std::shared_ptr<const IndexFileCache::Read>, CheckpointError> IndexFileCache::read(
    const std::string& path) {
  std::lock_guard guard(mutex_);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    read_.reset();
    return std::make_shared<const Read>(Read{std::vector<IndexEntry>{}, {}});
  }
  if (fd < 0) return std::unexpected(file_error(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(file_error(path, e));
  }
  if (read_ && same_file(st, found_)) {
    ::close(fd);
    return read_;
  }
  auto entries = read_open_index(path, fd, st);
  if (!entries) return std::unexpected(entries.error());
  read_ = std::make_shared<const Read>(Read{std::move(*entries), st.st_mtim});
  found_ = st;
  return read_;
}

}  // namespace vesk::checkpoint::detail
