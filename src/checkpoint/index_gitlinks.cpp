#include "checkpoint/index_gitlinks.hpp"

#include <cstdint>

namespace vesk::checkpoint::detail {

namespace {

// An entry starts with ctime, mtime, dev, ino, mode, uid, gid and size, each
// four bytes; the object name and two bytes of flags follow.
constexpr std::size_t kStatBytes = 40;
constexpr std::size_t kModeOffset = 24;
constexpr std::uint16_t kExtendedFlag = 0x4000;
constexpr std::uint32_t kTypeBits = 0170000;
constexpr std::uint32_t kGitlink = 0160000;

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
// whole directories into one entry: either would hide gitlinks.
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

}  // namespace

std::optional<std::vector<std::string>> gitlinks_in_index(std::string_view index, std::size_t hash_size) {
  if (index.size() < 12 + hash_size || index.substr(0, 4) != "DIRC") return std::nullopt;
  const std::uint32_t version = big_endian(index, 4, 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = big_endian(index, 8, 4);
  // The file ends with the checksum of everything before it.
  const std::string_view body = index.substr(0, index.size() - hash_size);

  std::vector<std::string> gitlinks;
  std::string name;  // version 4 spells each name against the one before
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t fixed = kStatBytes + hash_size + 2;
    if (body.size() - at < fixed) return std::nullopt;
    const bool gitlink = (big_endian(body, at + kModeOffset, 4) & kTypeBits) == kGitlink;
    std::size_t name_at = at + fixed;
    if ((big_endian(body, at + kStatBytes + hash_size, 2) & kExtendedFlag) != 0) {
      if (version < 3) return std::nullopt;
      name_at += 2;
    }
    if (version == 4) {
      const auto drop = prefix_to_drop(body, name_at);
      if (!drop || *drop > name.size()) return std::nullopt;
      const std::size_t end = body.find('\0', name_at);
      if (end == std::string_view::npos) return std::nullopt;
      name.resize(name.size() - *drop);
      name.append(body.substr(name_at, end - name_at));
      if (gitlink) gitlinks.push_back(name);
      at = end + 1;
      continue;
    }
    const std::size_t end = body.find('\0', name_at);
    if (end == std::string_view::npos) return std::nullopt;
    // NUL-padded to a multiple of eight, with at least one NUL.
    const std::size_t next = at + ((name_at - at + (end - name_at) + 8) & ~std::size_t{7});
    if (next > body.size()) return std::nullopt;
    if (gitlink) gitlinks.emplace_back(body.substr(name_at, end - name_at));
    at = next;
  }
  if (!only_extensions_that_hide_nothing(body, at)) return std::nullopt;
  return gitlinks;
}

}  // namespace vesk::checkpoint::detail
