// The harnesses the replay program holds, each under its own name: the
// table is written by fuzz/CMakeLists.txt, one entry per vesk_fuzz_target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::fuzz {

struct Harness {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

extern const std::span<const Harness> kHarnesses;

}  // namespace vesk::fuzz
