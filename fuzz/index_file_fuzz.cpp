// The checkpoint store's index reader. The first byte of an input says how to
// take the rest: bit 0 set, as an index whose checksum is made again over its
// bytes (so that damage reaches the entries rather than stopping at the
// checksum); clear, as it stands. Whatever the reader takes must hold
// together: the count the header gives, names free of NUL, a checksum that
// holds (or is none), another checksum refused, and the entries written out
// again as a plain index read back the same. That the reader takes only what
// git reads alike is the differential test beside the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/index_file.hpp"
#include "fuzz/fuzz_check.hpp"
#include "support/hex.hpp"
#include "support/sha1.hpp"

namespace {

using vesk::checkpoint::detail::index_entries;
using vesk::checkpoint::detail::IndexEntry;
using vesk::fuzz::check;

constexpr std::size_t kIdBytes = 20;

std::string sha1_raw(std::string_view bytes) {
  const std::string hex = vesk::support::sha1_hex(bytes);
  std::string raw;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw +=
        static_cast<char>(vesk::support::hex::digit_value(hex[i]) << 4 | vesk::support::hex::digit_value(hex[i + 1]));
  }
  return raw;
}

void append_big_endian(std::string& out, std::uint32_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

std::string with_checksum(std::string body) {
  body += sha1_raw(body);
  return body;
}

// `entries` as git writes an index of version 3: zero stat data, the name's
// length in the flags, NUL-padded to a multiple of eight.
std::string written(const std::vector<IndexEntry>& entries) {
  std::string out = "DIRC";
  append_big_endian(out, 3, 4);
  append_big_endian(out, static_cast<std::uint32_t>(entries.size()), 4);
  for (const IndexEntry& entry : entries) {
    const std::size_t start = out.size();
    out.append(24, '\0');
    append_big_endian(out, entry.mode, 4);
    out.append(12, '\0');
    out += entry.id;
    const std::uint32_t length = entry.path.size() < 0xfff ? static_cast<std::uint32_t>(entry.path.size()) : 0xfff;
    append_big_endian(out, length | entry.stage << 12 | (entry.intent_to_add ? 0x4000 : 0), 2);
    if (entry.intent_to_add) append_big_endian(out, 0x2000, 2);
    out += entry.path;
    out.append(8 - (out.size() - start) % 8, '\0');
  }
  return with_checksum(std::move(out));
}

bool same(const IndexEntry& a, const IndexEntry& b) {
  return a.path == b.path && a.mode == b.mode && a.id == b.id && a.stage == b.stage &&
         a.intent_to_add == b.intent_to_add;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool fresh_checksum = (data[0] & 1) != 0;
  std::string index(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (fresh_checksum && index.size() >= kIdBytes) {
    index = with_checksum(index.substr(0, index.size() - kIdBytes));
  }
  const auto entries = index_entries(index, kIdBytes);
  if (!entries) return 0;

  check(index.size() >= 12 + kIdBytes, "an index shorter than its header and checksum was read");
  const std::string_view body = std::string_view(index).substr(0, index.size() - kIdBytes);
  const std::string_view checksum = std::string_view(index).substr(body.size());
  check(checksum == std::string(kIdBytes, '\0') || checksum == sha1_raw(body), "a checksum that does not hold");
  std::uint32_t count = 0;
  for (int i = 8; i < 12; ++i) count = count << 8 | static_cast<unsigned char>(index[i]);
  check(entries->size() == count, "not as many entries as the header says");
  for (const IndexEntry& entry : *entries) {
    check(entry.path.find('\0') == std::string::npos, "a name holding a NUL");
    check(entry.id.size() == kIdBytes, "an object name of another length");
    check(entry.stage <= 3, "a stage beyond three");
  }

  std::string other = index;
  other.back() = static_cast<char>(other.back() ^ 1);
  check(!index_entries(other, kIdBytes), "another checksum was taken");

  const auto again = index_entries(written(*entries), kIdBytes);
  check(again.has_value(), "the entries written out again were refused");
  check(again->size() == entries->size(), "the entries written out again read as another count");
  for (std::size_t i = 0; i < again->size(); ++i) {
    check(same((*again)[i], (*entries)[i]), "an entry written out again read back otherwise");
  }
  return 0;
}
