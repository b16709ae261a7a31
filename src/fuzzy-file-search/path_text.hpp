// How the file finder reads a path for matching: one character per
// user-perceived character (grapheme cluster), composed, so that a name
// stored decomposed on disk matches what the user types. The text only
// scores; results always carry the real path bytes, and match positions
// count these characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fuzzy_file_search {

// The characters of `path` for matching: each grapheme cluster as the first
// code point of its composed form; a byte that is not well-formed UTF-8 is
// one character of its own (U+FFFD). Empty for an all-ASCII path, whose
// bytes are its characters.
std::u32string matcher_chars(std::string_view path);

// Lower case for case-insensitive matching.
char32_t fold_char(char32_t c);
// A Latin letter with marks as its plain letter ("é" as "e"); anything else
// as itself.
char32_t normalise_char(char32_t c);
bool is_upper_char(char32_t c);

// How two paths of equal score and length are ordered: an all-ASCII path
// first, then bytes (ASCII) or characters (others), a prefix first.
// `a_chars`/`b_chars` are the matcher characters (empty for ASCII).
int compare_path_text(std::string_view a, std::u32string_view a_chars, std::string_view b,
                      std::u32string_view b_chars);

}  // namespace vesk::fuzzy_file_search
