// The seatbelt profile text: the confinement policy written in the macOS
// profile language, with the writable roots and protected paths named by
// numbered parameters. On Linux nothing enforces it; it documents the policy
// that the bwrap launcher (shell.cpp) reproduces.
#pragma once

#include <cstddef>
#include <string>

namespace vesk::sandbox::seatbelt {

std::string profile(std::size_t writable_roots, std::size_t read_only, bool network);

}  // namespace vesk::sandbox::seatbelt
