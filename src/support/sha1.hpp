// SHA-1 of a byte string, for naming objects the way git names them. Not for
// anything that must resist a forger: git's object names are what it is for.
#pragma once

#include <string>
#include <string_view>

namespace vesk::support {

// The digest as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace vesk::support
