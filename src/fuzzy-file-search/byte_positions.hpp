// Where given bytes occur in an ASCII text, as one bit per position:
// the scorer finds a term's characters by bit arithmetic instead of a
// comparison per byte, which is most of the cost of scoring a path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vesk::fuzzy_file_search {

// One character sought: a byte that matches `byte` once `fold` (0 or 0x20,
// the case bit of a letter) is or-ed into it.
struct ByteProbe {
  unsigned char byte = 0;
  unsigned char fold = 0;
  bool never = false;  // nothing in an ASCII text matches (a wider character)
};

class BytePositions {
 public:
  // Marks, for each probe, the positions of `text` that match it. The
  // probes are kept in order as rows 0 .. probes.size() - 1.
  void mark(std::string_view text, const std::vector<ByteProbe>& probes);

  // The first position >= `from` of `row`, or none (the text's size).
  std::size_t next(std::size_t row, std::size_t from) const {
    if (from >= size_) return size_;
    const std::uint64_t* bits = &bits_[row * words_];
    std::size_t word = from >> 6;
    std::uint64_t x = bits[word] & (~std::uint64_t{0} << (from & 63));
    while (x == 0) {
      if (++word == words_) return size_;
      x = bits[word];
    }
    return (word << 6) + static_cast<std::size_t>(__builtin_ctzll(x));
  }
  // The last position < `before` of `row`, or none (the text's size).
  std::size_t previous(std::size_t row, std::size_t before) const {
    if (before == 0) return size_;
    const std::uint64_t* bits = &bits_[row * words_];
    const std::size_t end = std::min(before, size_) - 1;  // the last position looked at
    std::size_t word = end >> 6;
    std::uint64_t x = bits[word] & (~std::uint64_t{0} >> (63 - (end & 63)));
    while (x == 0) {
      if (word == 0) return size_;
      x = bits[--word];
    }
    return (word << 6) + 63 - static_cast<std::size_t>(__builtin_clzll(x));
  }
  // Calls fn(position) for each position of `row` in [from, to] in order.
  template <class Fn>
  void each(std::size_t row, std::size_t from, std::size_t to, Fn fn) const {
    if (from > to || to >= size_) return;
    const std::uint64_t* bits = &bits_[row * words_];
    std::size_t word = from >> 6;
    const std::size_t last_word = to >> 6;
    std::uint64_t x = bits[word] & (~std::uint64_t{0} << (from & 63));
    for (;;) {
      if (word == last_word) x &= ~std::uint64_t{0} >> (63 - (to & 63));
      while (x != 0) {
        fn((word << 6) + static_cast<std::size_t>(__builtin_ctzll(x)));
        x &= x - 1;
      }
      if (word == last_word) return;
      x = bits[++word];
    }
  }

 private:
  std::vector<std::uint64_t> bits_;  // rows of words_ words
  std::size_t words_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vesk::fuzzy_file_search
