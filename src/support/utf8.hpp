// UTF-8 helpers for text that crosses the program's edges: model output,
// file contents, command output and paths. Everything works on bytes held in
// std::string / std::string_view; nothing allocates unless it must.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::support::utf8 {

// One decoded character and the number of bytes it took.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the character starting at `pos`, or nothing when the bytes there are
// not well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF
// are refused).
std::optional<Decoded> decode_at(std::string_view bytes, std::size_t pos);

// Length of the longest prefix of bytes at `pos` that could still begin a
// well-formed character (at least 1): what one replacement character stands for.
std::size_t invalid_run_length(std::string_view bytes, std::size_t pos);

// Walks `text` for a rewriting of it: `character(code_point, bytes)` for each
// well-formed character, `ill_formed(bytes)` for each ill-formed sequence
// (what one replacement character stands for), in order.
template <class Character, class IllFormed>
void for_each_character(std::string_view text, Character&& character, IllFormed&& ill_formed) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const auto decoded = decode_at(text, pos)) {
      character(decoded->code_point, text.substr(pos, decoded->length));
      pos += decoded->length;
    } else {
      const std::size_t run = invalid_run_length(text, pos);
      ill_formed(text.substr(pos, run));
      pos += run;
    }
  }
}

// Byte offset of the first ill-formed sequence, or npos when all is valid.
std::size_t first_invalid(std::string_view bytes);
inline bool is_valid(std::string_view bytes) { return first_invalid(bytes) == std::string_view::npos; }

// The bytes as valid UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (which must be a scalar value).
void append(std::string& out, char32_t code_point);

// The longest prefix of valid UTF-8 `text` that is at most `max_bytes` long and
// does not end inside a character.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes);

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Trims Unicode White_Space from one or both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Number of characters (code points) of valid UTF-8 text; each byte of an
// ill-formed sequence counts as one.
std::size_t count_chars(std::string_view text);

}  // namespace vesk::support::utf8
