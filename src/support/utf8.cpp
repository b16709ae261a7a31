/*
 * Validates, repairs, cuts and trims UTF-8 held as bytes, with decode_at at the core: it takes the
 * sequence length from the lead byte, holds the second byte to a lead-specific range and checks
 * every later byte as a continuation. first_invalid and count_chars skip ASCII eight bytes at a
 * time before falling back to decode_at. decode_lossy pairs decode_at with invalid_run_length to
 * size each replacement, and the trims decode from either end until a non-white-space or
 * ill-formed character.
 */
#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vesk::support::utf8 {
namespace {

// Continuation bytes have the pattern 10xxxxxx, that is 0x80 through 0xBF.
constexpr bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The allowed range of the second byte depends on the first: this is what
// rules out overlong forms, surrogates and code points past U+10FFFF.
struct SecondByteRange {
  unsigned char low;
  unsigned char high;
};

SecondByteRange second_byte_range(unsigned char lead) {
  // E0 needs at least A0 to refuse overlong three-byte forms, ED stops at 9F to refuse the
  // surrogates D800 to DFFF, F0 needs 90 to refuse overlong four-byte forms, and F4 stops at 8F so
  // nothing passes U+10FFFF.
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because any two-byte form they could start is overlong.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Zero marks a byte that never starts a character: a continuation byte or F5 through FF.
  return 0;
}

}  // namespace

std::optional<Decoded> decode_at(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  const std::size_t length = sequence_length(lead);
  // A sequence that would run past the end of the bytes is refused as a whole.
  if (length == 0 || pos + length > bytes.size()) return std::nullopt;
  if (length == 1) return Decoded{lead, 1};

  const auto second = static_cast<unsigned char>(bytes[pos + 1]);
  const auto range = second_byte_range(lead);
  if (second < range.low || second > range.high) return std::nullopt;

  // The lead keeps its low 7 minus length bits; for E2 82 AC that is 0xE2 & 0x0F = 2, then (2 << 6
  // | 0x02) << 6 | 0x2C gives 0x20AC.
  char32_t code_point = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[pos + i]);
    if (!is_continuation(byte)) return std::nullopt;
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return Decoded{code_point, length};
}

std::size_t invalid_run_length(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  const std::size_t length = sequence_length(lead);
  // ASCII bytes and bytes that can never start a character each stand for one replacement.
  if (length <= 1) return 1;
  // A truncated but otherwise well-begun sequence is replaced as one unit.
  std::size_t run = 1;
  const auto range = second_byte_range(lead);
  while (run < length && pos + run < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[pos + run]);
    // The second byte meets the same lead-specific range as in decode_at, so for ED A0 80 the run
    // stops at one byte.
    const bool fits = run == 1 ? (byte >= range.low && byte <= range.high) : is_continuation(byte);
    if (!fits) break;
    ++run;
  }
  return run;
}

std::size_t first_invalid(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Plain ASCII, the common case, eight bytes at a time.
    while (bytes.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      // A set top bit in any of the eight bytes means a non-ASCII byte; memcpy reads the word at
      // any alignment, and the bytewise step below finds which byte it is.
      if ((word & 0x8080808080808080ULL) != 0) break;
      pos += 8;
    }
    if (pos == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto decoded = decode_at(bytes, pos);
    if (!decoded) return pos;
    pos += decoded->length;
  }
  return std::string_view::npos;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::size_t bad = first_invalid(bytes);
  // Valid input is returned as a plain copy without walking it a second time.
  if (bad == std::string_view::npos) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, bad));
  std::size_t pos = bad;
  while (pos < bytes.size()) {
    if (auto decoded = decode_at(bytes, pos)) {
      out.append(bytes.substr(pos, decoded->length));
      pos += decoded->length;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += invalid_run_length(bytes, pos);
    }
  }
  return out;
}

std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto decoded = decode_at(text, pos);
    if (!decoded || !is_white_space(decoded->code_point)) break;
    pos += decoded->length;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    auto decoded = decode_at(text, start);
    // The decoded character must end exactly at end; otherwise the tail is ill-formed and trimming
    // stops.
    if (!decoded || start + decoded->length != end || !is_white_space(decoded->code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Plain ASCII, the common case, eight bytes at a time.
    if (text.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        count += 8;
        continue;
      }
    }
    auto decoded = decode_at(text, pos);
    // An ill-formed byte advances one and counts as one character, so a, FF, FE counts as 3.
    pos += decoded ? decoded->length : 1;
    ++count;
  }
  return count;
}

}  // namespace vesk::support::utf8
