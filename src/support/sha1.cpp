/*
 * Computes SHA-1 and returns it as 40 lower-case hex digits. sha1_hex starts from the initial
 * five-word state and hands each 64-byte block from detail::for_each_padded_block to
 * sha1_compress, which folds that block into the state. It then spells out the state.
 */
#include "support/sha1.hpp"

#include <array>
#include <bit>
#include <cstdint>

#include "support/hash_blocks.hpp"
#include "support/hex.hpp"

namespace vesk::support {

namespace {

using Sha1State = std::array<std::uint32_t, 5>;

void sha1_compress(Sha1State& h, const std::uint8_t* block) {
  std::array<std::uint32_t, 80> w{};
  // Bytes are read big-endian, four to a word, so each block must hold 64 bytes.
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  }
  // The 16 loaded words are stretched to 80, each one the xor of four earlier words rotated left
  // by one bit.
  for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f = 0, k = 0;
    // The mixing function and the constant change every 20 rounds.
    if (i < 20) {
      f = (b & c) | (~b & d), k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d, k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d, k = 0xca62c1d6;
    }
    const std::uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  }
  // The round results are added into the state, wrapping modulo 2^32.
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

}  // namespace

std::string sha1_hex(std::string_view bytes) {
  Sha1State h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  detail::for_each_padded_block(bytes, [&h](const std::uint8_t* block) { sha1_compress(h, block); });
  std::string out;
  out.reserve(40);
  for (std::uint32_t word : h) {
    // Each word gives eight nibbles, highest first. hex::lower_digit receives each one with the
    // wanted nibble in the low four bits.
    for (int shift = 28; shift >= 0; shift -= 4) out += hex::lower_digit(word >> shift);
  }
  return out;
}

}  // namespace vesk::support
