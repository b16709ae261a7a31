// What every harness shares: a check that ends the run the way the fuzzer
// and the replay test both notice (a message and abort), and the reading of
// an input as a byte stream cut into pieces at points the input chooses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace vesk::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) fail(what);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An input read as: one byte n (taken modulo 8), then n piece lengths of a
// byte each, then the stream itself. The stream is cut into pieces of those
// lengths in turn, over and over; a length of 0 is an empty piece. With no
// length, or none but 0, the stream is one piece.
struct SplitInput {
  std::string_view stream;
  std::vector<std::string_view> pieces;
};

inline SplitInput split_input(std::string_view input) {
  SplitInput out;
  if (input.empty()) return out;
  const std::size_t count = static_cast<unsigned char>(input[0]) % 8;
  if (input.size() < 1 + count) return out;
  std::vector<std::size_t> lengths;
  bool advances = false;
  for (std::size_t i = 0; i < count; ++i) {
    lengths.push_back(static_cast<unsigned char>(input[1 + i]));
    advances = advances || lengths.back() != 0;
  }
  out.stream = input.substr(1 + count);
  if (!advances) {
    out.pieces.push_back(out.stream);
    return out;
  }
  std::string_view rest = out.stream;
  for (std::size_t i = 0; !rest.empty(); i = (i + 1) % lengths.size()) {
    const std::size_t take = lengths[i] < rest.size() ? lengths[i] : rest.size();
    out.pieces.push_back(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  return out;
}

}  // namespace vesk::fuzz
