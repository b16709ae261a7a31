// How many threads this process has now, for tests that check work leaves no
// thread behind (or starts none of its own).
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>

namespace vesk::test_support {

inline std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

}  // namespace vesk::test_support
