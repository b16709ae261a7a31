// Scores one path against a pattern. A term's characters must appear in
// order; among all the ways they can, the score takes the best, rewarding
// matches right after a "/" (9), after whitespace (8) or other punctuation
// (8), camelCase and digit humps (7), and runs of consecutive characters,
// and charging for gaps (3 to open, 1 for each further character).
//
// A Scorer holds scratch memory: one per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzzy-file-search/pattern.hpp"

namespace vesk::fuzzy_file_search {

// A path as matched: its bytes when all ASCII, else its matcher characters.
struct TextView {
  std::string_view ascii;
  std::u32string_view chars;

  bool is_ascii() const { return chars.empty(); }
  std::size_t size() const { return is_ascii() ? ascii.size() : chars.size(); }
};

class Scorer {
 public:
  // The sum of the fuzzy terms' scores, or none when a term does not match
  // (a negated term matches when the path does not contain it).
  std::optional<std::uint32_t> score(const Pattern& pattern, TextView text);

  // Appends the character positions where `term` matches best; false when
  // it does not match (a negated term adds no positions).
  bool positions(const Term& term, TextView text, std::vector<std::uint32_t>& out);

 private:
  std::vector<std::int32_t> row_a_, row_b_, bonus_a_, bonus_b_, bonus_;
  std::vector<char32_t> keys_;
  std::vector<std::int32_t> from_;
};

}  // namespace vesk::fuzzy_file_search
