/*
 * Turns a path into the characters the matcher compares, and gives per-character case folding,
 * accent stripping and a total order of paths. `matcher_chars` decodes UTF-8, groups code points
 * into grapheme clusters with utf8proc's stateful break rule and keeps each cluster's first
 * composed code point. An all-ASCII path yields an empty string, so callers read its bytes
 * instead. `fold_char` and `normalise_char` answer from tables built on first use below
 * `kTableSize` and ask utf8proc above it; `is_upper_char` is defined through folding.
 */
#include "fuzzy-file-search/path_text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "support/utf8.hpp"

namespace vesk::fuzzy_file_search {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Folding and normalisation run for every character of every path in a
// rescore, so the common scripts are answered from tables built once.
constexpr char32_t kTableSize = 0x2000;

bool is_latin(char32_t c) {
  return (c >= 0xC0 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF);
}

char32_t normalise_slow(char32_t c) {
  // Only these Latin ranges are decomposed; any other character keeps its accents.
  if (!is_latin(c)) return c;
  utf8proc_int32_t parts[8];
  const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), parts, 8, UTF8PROC_DECOMPOSE, nullptr);
  // A negative count is an error, and a count above 8 means the buffer could not hold the
  // decomposition.
  if (n < 1 || n > 8) return c;
  const auto base = static_cast<char32_t>(parts[0]);
  const bool plain_letter = (base >= 'a' && base <= 'z') || (base >= 'A' && base <= 'Z');
  // The first decomposed code point is the base: U+00E9 gives 'e'. If the base is not an ASCII
  // letter, the character stays as it is.
  return plain_letter ? base : c;
}

char32_t fold_slow(char32_t c) {
  // Values above U+10FFFF are not code points, so they are returned without reaching utf8proc.
  if (c > 0x10FFFF) return c;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

struct Tables {
  std::array<char32_t, kTableSize> fold{};
  std::array<char32_t, kTableSize> normalise{};
  Tables() {
    for (char32_t c = 0; c < kTableSize; ++c) {
      fold[c] = fold_slow(c);
      normalise[c] = normalise_slow(c);
    }
  }
};

const Tables& tables() {
  // A function-local static is built once, on first use, even when several workers call at the
  // same time.
  static const Tables t;
  return t;
}

// NFC of one cluster, first code point.
char32_t composed_first(const std::u32string& cluster) {
  // A single code point needs no composition.
  if (cluster.size() == 1) return cluster[0];
  std::string bytes;
  for (char32_t c : cluster) support::utf8::append(bytes, c);
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                              static_cast<utf8proc_ssize_t>(bytes.size()), &out,
                              static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
  // `utf8proc_map` allocates `out` with malloc; this frees it on every return below.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  // A negative result is an error code; the cluster's own first code point is used then.
  if (n <= 0) return cluster[0];
  const auto first = support::utf8::decode_at(
      std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)), 0);
  return first ? first->code_point : cluster[0];
}

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::u32string matcher_chars(std::string_view path) {
  std::u32string chars;
  // An empty result stands for "use the bytes"; every all-ASCII path returns here.
  if (all_ascii(path)) return chars;
  chars.reserve(path.size());
  std::u32string cluster;
  utf8proc_int32_t state = 0;
  const auto flush = [&] {
    if (!cluster.empty()) chars.push_back(composed_first(cluster));
    cluster.clear();
    state = 0;
  };
  std::size_t pos = 0;
  while (pos < path.size()) {
    const auto decoded = support::utf8::decode_at(path, pos);
    // A malformed byte ends the current cluster and counts as one U+FFFD. Decoding resumes at the
    // very next byte.
    if (!decoded) {
      flush();
      chars.push_back(kReplacement);
      ++pos;
      continue;
    }
    const char32_t c = decoded->code_point;
    if (!cluster.empty() &&
        utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(cluster.back()),
                                         static_cast<utf8proc_int32_t>(c), &state)) {
      // `flush` resets `state`, but the break call has already advanced it through `c`, which
      // opens the new cluster. The state is therefore kept. For example, "e", U+0301, "x" gives
      // {U+00E9, 'x'}.
      const utf8proc_int32_t keep = state;
      flush();
      state = keep;
    }
    cluster.push_back(c);
    pos += decoded->length;
  }
  flush();
  return chars;
}

char32_t fold_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return c < kTableSize ? tables().fold[c] : fold_slow(c);
}

char32_t normalise_char(char32_t c) {
  if (c < 0x80) return c;
  return c < kTableSize ? tables().normalise[c] : normalise_slow(c);
}

bool is_upper_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  // A character counts as upper case exactly when folding changes it.
  return fold_char(c) != c;
}

int compare_path_text(std::string_view a, std::u32string_view a_chars, std::string_view b,
                      std::u32string_view b_chars) {
  const bool a_ascii = a_chars.empty();
  const bool b_ascii = b_chars.empty();
  // Any all-ASCII path sorts before any other path, whatever its content.
  if (a_ascii != b_ascii) return a_ascii ? -1 : 1;
  if (a_ascii) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Code points are compared lexicographically, so a prefix sorts first.
  const int c = a_chars.compare(b_chars);
  if (c != 0) return c < 0 ? -1 : 1;
  // Equal characters from different bytes (a decomposed twin): bytes decide,
  // so the order stays total.
  const int bytes = a.compare(b);
  return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
}

}  // namespace vesk::fuzzy_file_search
