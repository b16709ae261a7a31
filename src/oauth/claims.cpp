/*
 * Reads the claims from a JWT's middle segment without verifying anything. The segment is decoded
 * as URL-safe Base64 and parsed as JSON, and then either an object (by key) or an array (by
 * position) fills a Claims. decode_base64url strips canonical padding and hands the rest to
 * decode_unpadded, while read_slot routes each value to the reader for its field's type. Any
 * malformed part yields no claims at all rather than partial ones.
 */
#include "oauth/claims.hpp"

#include <array>
#include <limits>

#include "support/json_node.hpp"

namespace vesk::oauth {

namespace json = support::json;

namespace {

// Gives the value of one URL-safe Base64 digit, or -1, which the decoder treats as a rejection;
// '+' and '/' are not digits here.
int digit_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::optional<std::string> decode_unpadded(std::string_view text) {
  // A length of 1 mod 4 leaves six bits, too few for any byte; lengths of 2 and 3 mod 4 leave 4
  // and 2 spare bits.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int d = digit_of(c);
    if (d < 0) return std::nullopt;
    // Bits accumulate six at a time and a byte is emitted whenever eight are pending. For example
    // "QQ" gives 12 bits and one byte 0x41, with four zero bits left over, while "QR" leaves 0001
    // and is refused below.
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // Leftover bits must be zero: anything else is a second spelling of the same bytes.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

bool read_text(const json::Node& node, std::optional<std::string>& out) {
  // A JSON null counts as absent: the field stays empty and reading goes on.
  if (node.is_null()) return true;
  if (!node.is_string()) return false;
  out = node.as_string();
  return true;
}

bool read_exp(const json::Node& node, std::optional<std::int64_t>& out) {
  if (node.is_null()) return true;
  if (node.kind() == json::Node::Kind::number_integer) {
    out = node.as_integer();
    return true;
  }
  // Unsigned values are accepted only up to INT64_MAX; floats, strings and larger numbers fail the
  // whole read.
  if (node.kind() == json::Node::Kind::number_unsigned &&
      node.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(node.as_unsigned());
    return true;
  }
  return false;
}

// Positions double as array indexes: an array payload fills these slots in this order, and kSlots
// is their count.
enum Slot : std::size_t { kExp, kSub, kEmail, kOrg, kPrincipalType, kPrincipalId, kSlots };

bool read_slot(Slot slot, const json::Node& value, Claims& out) {
  switch (slot) {
    case kExp: return read_exp(value, out.exp);
    case kSub: return read_text(value, out.sub);
    case kEmail: return read_text(value, out.email);
    case kOrg: return read_text(value, out.org_id);
    case kPrincipalType: return read_text(value, out.principal_type);
    case kPrincipalId: return read_text(value, out.principal_id);
    case kSlots: break;
  }
  return false;
}

std::optional<Slot> slot_of(std::string_view key) {
  if (key == "exp") return kExp;
  if (key == "sub") return kSub;
  if (key == "email") return kEmail;
  if (key == "org_id" || key == "organization_id") return kOrg;
  if (key == "principal_type") return kPrincipalType;
  if (key == "principal_id") return kPrincipalId;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  if (text.find('=') == std::string_view::npos) return decode_unpadded(text);
  // Canonical padding only: to a multiple of four, at the end, at most two.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  return decode_unpadded(text.substr(0, text.size() - pad));
}

std::optional<Claims> read_claims(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  // Exactly two dots are required, giving three segments with the payload in the middle.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  const auto payload = decode_base64url(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  const auto node = json::parse(*payload);
  if (!node) return std::nullopt;

  Claims claims;
  if (node->is_array()) {
    // Array form allows at most six elements, and element i is read into slot i; slots past the
    // end stay empty.
    if (node->size() > kSlots) return std::nullopt;
    for (std::size_t i = 0; i < node->size(); ++i) {
      if (!read_slot(static_cast<Slot>(i), (*node)[i], claims)) return std::nullopt;
    }
    return claims;
  }
  if (!node->is_object()) return std::nullopt;
  std::array<bool, kSlots> seen{};
  for (std::size_t i = 0; i < node->size(); ++i) {
    const auto slot = slot_of(node->key(i));
    // Unknown keys are skipped; a second key for a slot already filled, including org_id alongside
    // organization_id, fails the read.
    if (!slot) continue;
    if (seen[*slot]) return std::nullopt;
    seen[*slot] = true;
    if (!read_slot(*slot, (*node)[i], claims)) return std::nullopt;
  }
  return claims;
}

}  // namespace vesk::oauth
