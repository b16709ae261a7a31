// SHA-256 of a byte string, for names that must stay the same from run to run
// (the hashed tail of a long session directory name). Written out rather than
// taken from OpenSSL so that no run has to load OpenSSL for it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::support {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vesk::support
