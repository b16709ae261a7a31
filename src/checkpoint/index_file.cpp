#include "checkpoint/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::checkpoint::detail {

namespace {

// An entry starts with ctime, mtime, dev, ino, mode, uid, gid and size, each
// four bytes; the object name and two bytes of flags follow, then (from
// version 3, when the flags say so) two more.
constexpr std::size_t kStatBytes = 40;
constexpr std::size_t kModeOffset = 24;
constexpr std::uint16_t kExtendedFlag = 0x4000;
constexpr std::uint16_t kStageBits = 0x3000;
constexpr std::uint16_t kIntentToAddFlag = 0x2000;
constexpr std::uint32_t kTypeBits = 0170000;
constexpr std::uint32_t kGitlink = 0160000;
constexpr std::size_t kSha1Bytes = 20;

std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The number git writes before a version-4 name: how many bytes of the
// previous name to drop. Seven bits a byte, high bit "more follows", and each
// continuation adds one first, so every value has a single form.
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

// Extensions follow the entries, each a four-byte signature and a length.
// A split index keeps most entries in another file, and a sparse one folds
// whole directories into one entry: either would hide entries.
bool only_extensions_that_hide_nothing(std::string_view body, std::size_t at) {
  while (body.size() - at >= 8) {
    const std::string_view signature = body.substr(at, 4);
    if (signature == "link" || signature == "sdir") return false;
    const std::size_t length = big_endian(body, at + 4, 4);
    if (length > body.size() - at - 8) return false;
    at += 8 + length;
  }
  return at == body.size();
}

// Reads the name of the entry whose name starts at `at` into `name` (which
// holds the previous entry's name, against which version 4 spells it) and
// moves `at` past the entry. False when the bytes do not hold a name there.
bool read_name(std::string_view body, std::uint32_t version, std::size_t entry_at, std::size_t& at, std::string& name) {
  if (version == 4) {
    const auto drop = prefix_to_drop(body, at);
    if (!drop || *drop > name.size()) return false;
    const std::size_t end = body.find('\0', at);
    if (end == std::string_view::npos) return false;
    name.resize(name.size() - *drop);
    name.append(body.substr(at, end - at));
    at = end + 1;
    return true;
  }
  const std::size_t end = body.find('\0', at);
  if (end == std::string_view::npos) return false;
  // NUL-padded to a multiple of eight, with at least one NUL.
  const std::size_t next = entry_at + ((at - entry_at + (end - at) + 8) & ~std::size_t{7});
  if (next > body.size()) return false;
  name.assign(body.substr(at, end - at));
  at = next;
  return true;
}

}  // namespace

std::optional<std::vector<IndexEntry>> index_entries(std::string_view index, std::size_t hash_size) {
  if (index.size() < 12 + hash_size || index.substr(0, 4) != "DIRC") return std::nullopt;
  const std::uint32_t version = big_endian(index, 4, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = big_endian(index, 8, 4);
  // The file ends with the checksum of everything before it.
  const std::string_view body = index.substr(0, index.size() - hash_size);

  std::vector<IndexEntry> entries;
  std::string name;
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t fixed = kStatBytes + hash_size + 2;
    if (body.size() - at < fixed) return std::nullopt;
    IndexEntry entry;
    entry.mode = big_endian(body, at + kModeOffset, 4);
    entry.id = body.substr(at + kStatBytes, hash_size);
    const std::uint32_t flags = big_endian(body, at + kStatBytes + hash_size, 2);
    entry.stage = (flags & kStageBits) >> 12;
    std::size_t name_at = at + fixed;
    if ((flags & kExtendedFlag) != 0) {
      if (version < 3 || body.size() - name_at < 2) return std::nullopt;
      entry.intent_to_add = (big_endian(body, name_at, 2) & kIntentToAddFlag) != 0;
      name_at += 2;
    }
    if (!read_name(body, version, at, name_at, name)) return std::nullopt;
    entry.path = name;
    entries.push_back(std::move(entry));
    at = name_at;
  }
  if (!only_extensions_that_hide_nothing(body, at)) return std::nullopt;
  return entries;
}

std::vector<std::string> gitlinks_among(std::vector<IndexEntry> entries) {
  std::vector<std::string> gitlinks;
  for (IndexEntry& entry : entries) {
    if ((entry.mode & kTypeBits) == kGitlink) gitlinks.push_back(std::move(entry.path));
  }
  return gitlinks;
}

std::optional<std::vector<std::string>> gitlinks_in_index(std::string_view index, std::size_t hash_size) {
  auto entries = index_entries(index, hash_size);
  if (!entries) return std::nullopt;
  return gitlinks_among(std::move(*entries));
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

std::expected<std::optional<std::vector<IndexEntry>>, CheckpointError> read_index_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::vector<IndexEntry>{};
  if (fd < 0) return std::unexpected(file_error(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(file_error(path, e));
  }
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

}  // namespace vesk::checkpoint::detail
