// The claims of a JSON Web Token, read without checking its signature: the
// sign-ins use them to name an account, learn a token's expiry and describe
// the credential. Reading never fails loudly: a token that is not three
// parts, not URL-safe Base64 or not the expected JSON simply has no claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::oauth {

struct Claims {
  std::optional<std::int64_t> exp;
  std::optional<std::string> sub;
  std::optional<std::string> email;
  std::optional<std::string> org_id;  // "org_id" or "organization_id", never both
  std::optional<std::string> principal_type;
  std::optional<std::string> principal_id;
  friend bool operator==(const Claims&, const Claims&) = default;
};

// The payload read with the strict, depth-limited JSON reader: a key given
// twice, an "exp" that is not a 64-bit integer or a text field that is not a
// string gives no claims at all.
std::optional<Claims> read_claims(std::string_view token);

// URL-safe Base64, unpadded or with canonical padding; nothing for "+", "/",
// misplaced padding or non-zero trailing bits.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace vesk::oauth
