/*
 * Builds hidden, randomized names beside a workspace file and sweeps away the ones an interrupted
 * writer left. sibling_name joins a shortened stem, a random-plus-counter suffix and a kind.
 * replacement_namer binds a stem so PendingFile can ask for a new ".tmp" name on each attempt. The
 * sweep recognises names of that shape by their long trailing hex run.
 */
#include "tools/sibling_file.hpp"

#include <atomic>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::tools::files {

namespace {

// Leaves room for the dot and the suffix within NAME_MAX.
constexpr std::size_t kMaxNameStem = 128;

// Each thread seeds its own generator once from two 32-bit draws of random_device. The
// process-wide counter keeps suffixes distinct even if two generators repeat a value. The first
// part is padded to 16 hex digits, so a suffix always has at least 17 characters; counter 0 gives
// 16 digits then "0".
std::string unique_suffix() {
  thread_local std::mt19937_64 random{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{:016x}{:x}", random(), counter.fetch_add(1));
}

// This requires more than 16 lowercase hex digits, which every unique_suffix output meets. A name
// whose last dotted part is a short hex word is therefore not taken for a sibling.
bool is_hex(std::string_view text) {
  return text.size() > 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string sibling_name(std::string_view name, std::string_view what) {
  return fmt::format(".{}.{}.{}", support::utf8::cut_at_boundary(name, kMaxNameStem), unique_suffix(), what);
}

support::PendingNamer replacement_namer(std::string_view name) {
  // The lambda ignores its int argument, and each call draws a new suffix, so every retry gets a
  // different name.
  return [stem = std::string(name)](int) { return sibling_name(stem, "tmp"); };
}

std::expected<support::PendingFile, int> create_replacement(int dir, std::string_view name) {
  return support::PendingFile::create(dir, 0666, replacement_namer(name));
}

void remove_abandoned_siblings(int dir) {
  (void)support::remove_abandoned_files(dir, [](std::string_view entry) {
    // ".<name>.<random>.tmp" or ".old"; the name may hold dots itself.
    if (!entry.starts_with('.') || !(entry.ends_with(".tmp") || entry.ends_with(".old"))) return false;
    // Both accepted endings are four characters long, so this strips either one. For example,
    // ".a.b.0123456789abcdef0.tmp" becomes ".a.b.0123456789abcdef0", and its last dot sits just
    // before the hex run.
    entry.remove_suffix(4);
    const std::size_t dot = entry.rfind('.');
    // dot > 1 demands at least one character of name between the leading dot and the random part.
    return dot != std::string_view::npos && dot > 1 && is_hex(entry.substr(dot + 1));
  });
}

}  // namespace vesk::tools::files
