#include "tools/sibling_file.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::tools::support {

namespace {

// Leaves room for the dot and the suffix within NAME_MAX.
constexpr std::size_t kMaxNameStem = 128;

std::string unique_suffix() {
  thread_local std::mt19937_64 random{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{:016x}{:x}", random(), counter.fetch_add(1));
}

}  // namespace

std::string sibling_name(std::string_view name, std::string_view what) {
  return fmt::format(".{}.{}.{}", ::vesk::support::utf8::cut_at_boundary(name, kMaxNameStem), unique_suffix(), what);
}

std::expected<SiblingFile, int> create_sibling(int dir, std::string_view name, std::string_view what) {
  for (int attempt = 0; attempt < kMaxSiblingAttempts; ++attempt) {
    std::string fresh = sibling_name(name, what);
    ::vesk::support::UniqueFd fd(
        ::openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return SiblingFile{std::move(fd), std::move(fresh)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

}  // namespace vesk::tools::support
