/*
 * Draws random bytes from the kernel and writes them as unpadded URL-safe Base64; the PKCE pair is
 * a 32-byte token and the Base64 of that token's SHA-256.
 */
#include "oauth/random_token.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/sha256.hpp"

namespace vesk::oauth {

namespace {

// getrandom may return fewer bytes than asked for, so the loop goes on until size reaches 0, and
// it retries when a signal interrupts the call.
void fill_secure(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's generator no sign-in can be made safe.
      std::abort();
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each 3 bytes become one 24-bit value cut into four 6-bit indexes, so FF FF FF gives ____.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A 1-byte tail gives 2 characters (FF gives _w) and a 2-byte tail gives 3, with no = padding.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string random_token(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  // Zero bytes skips the generator and gives "".
  if (bytes > 0) fill_secure(raw.data(), raw.size());
  return base64url(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string Pkce::challenge_of(std::string_view verifier) {
  // The hash covers the verifier's characters as written, not the bytes they encode.
  const auto digest = support::sha256(verifier);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Pkce Pkce::generate() {
  Pkce pkce;
  pkce.verifier = random_token(32);
  pkce.challenge = challenge_of(pkce.verifier);
  return pkce;
}

}  // namespace vesk::oauth
