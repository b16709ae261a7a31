// Random tokens and the PKCE pair of an OAuth sign-in in a native program:
// the `state` of every sign-in is random_token(16), the code verifier
// random_token(32), and the challenge sent with it the S256 hash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::oauth {

// `bytes` bytes from the operating system's secure generator, as URL-safe
// Base64 without padding (16 bytes give 22 characters, 32 give 43).
std::string random_token(std::size_t bytes);

// URL-safe Base64 (RFC 4648 section 5) without padding.
std::string base64url(std::string_view bytes);

struct Pkce {
  std::string verifier;   // random_token(32)
  std::string challenge;  // base64url(SHA-256(verifier)); sent with the method "S256"

  static Pkce generate();
  static std::string challenge_of(std::string_view verifier);
};

}  // namespace vesk::oauth
