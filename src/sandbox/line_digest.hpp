// A short digest of a line of any length, so that the lines of a protected
// file can be compared with what it held before without keeping them: a
// file of gigabytes, or one line of gigabytes, costs a few bytes a line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vesk::sandbox {

using LineDigest = std::array<std::uint8_t, 16>;

struct LineDigestHash {
  std::size_t operator()(const LineDigest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// Fed a line (or a setting) piece by piece, holds at most a megabyte of it:
// a longer one is digested piece by piece, each piece's digest chained to
// the next, and every digest input starts with a tag of its own, so that no
// short text can stand for a long one's pieces.
class LineDigester {
 public:
  void add(std::string_view bytes);
  void add(char c) {
    pending_ += c;
    if (pending_.size() >= kPiece) fold();
  }
  // The digest of all that was added; the digester is empty again after.
  LineDigest finish();

 private:
  static constexpr std::size_t kPiece = 1024 * 1024;
  void fold();

  std::string pending_;
  std::string chain_;
};

LineDigest digest_of_line(std::string_view line);

}  // namespace vesk::sandbox
