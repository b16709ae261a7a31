// The block loop that SHA-1 and SHA-256 share: whole 64-byte blocks of the
// input, then the tail padded with a 1 bit, zeros and the input's length in
// bits, big-endian, in one block or two.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vesk::support::detail {

template <typename Compress>
void for_each_padded_block(std::string_view bytes, Compress&& compress) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t whole = bytes.size() / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64) compress(data + at);

  std::array<std::uint8_t, 128> tail{};
  const std::size_t rest = bytes.size() - whole;
  for (std::size_t i = 0; i < rest; ++i) tail[i] = data[whole + i];
  tail[rest] = 0x80;
  const std::size_t tail_size = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t at = 0; at < tail_size; at += 64) compress(tail.data() + at);
}

}  // namespace vesk::support::detail
