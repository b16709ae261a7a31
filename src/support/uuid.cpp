#include "support/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "support/hex.hpp"

namespace vesk::support {
namespace {

// Straight from the kernel: every session and turn needs an id, and taking
// them from OpenSSL would set up all of libcrypto (configuration included)
// in runs that never use TLS.
void fill_random(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Only a broken entropy source fails here; going on with predictable ids
    // would be worse than stopping.
    if (n <= 0) std::abort();
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

constexpr bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Version 7 state: the last timestamp handed out and the 74 bits that follow
// it (12 of rand_a, 62 of rand_b), treated as one counter within a millisecond.
struct V7State {
  std::mutex mutex;
  std::uint64_t last_millis = 0;
  std::uint16_t counter_high = 0;  // 12 bits
  std::uint64_t counter_low = 0;   // 62 bits
};

V7State& v7_state() {
  static V7State state;
  return state;
}

constexpr std::uint64_t kLowMask = (std::uint64_t{1} << 62) - 1;

}  // namespace

std::string Uuid::to_string() const {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(hex::lower_digit(bytes[i] >> 4));
    text.push_back(hex::lower_digit(bytes[i]));
  }
  return text;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid id;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex::digit_value(text[i]);
    if (value < 0) return std::nullopt;
    auto& byte = id.bytes[nibble / 2];
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : byte | value);
    ++nibble;
  }
  return id;
}

Uuid new_uuid_v4() {
  Uuid id;
  fill_random(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

Uuid new_uuid_v7() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t millis =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());

  auto& state = v7_state();
  std::uint64_t stamp;
  std::uint16_t high;
  std::uint64_t low;
  {
    std::lock_guard lock(state.mutex);
    if (millis > state.last_millis) {
      // A new millisecond starts from fresh random bits, with the top bit of
      // the counter clear so that counting on rarely runs out.
      std::uint8_t random[10];
      fill_random(random, sizeof random);
      state.last_millis = millis;
      state.counter_high = static_cast<std::uint16_t>(((random[0] << 8) | random[1]) & 0x07FF);
      std::uint64_t bits = 0;
      for (int i = 2; i < 10; ++i) bits = (bits << 8) | random[i];
      state.counter_low = bits & kLowMask;
    } else if (++state.counter_low > kLowMask) {
      state.counter_low = 0;
      if (++state.counter_high > 0x0FFF) {
        // The counter is spent: borrow the next millisecond.
        state.counter_high = 0;
        ++state.last_millis;
      }
    }
    stamp = state.last_millis;
    high = state.counter_high;
    low = state.counter_low;
  }

  Uuid id;
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(stamp >> (8 * (5 - i)));
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (high >> 8));
  id.bytes[7] = static_cast<std::uint8_t>(high & 0xFF);
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | ((low >> 56) & 0x3F));
  for (int i = 9; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(low >> (8 * (15 - i)));
  return id;
}

}  // namespace vesk::support
