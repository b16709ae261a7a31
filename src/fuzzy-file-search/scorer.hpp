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

#include "fuzzy-file-search/byte_positions.hpp"
#include "fuzzy-file-search/pattern.hpp"

namespace vesk::fuzzy_file_search {

// A cell of the scoring table that holds a match (the scorer's scratch).
struct SparseCell {
  std::int32_t pos;
  std::int32_t value;
  std::int32_t run;
};

// A path as matched: its bytes when all ASCII, else its matcher characters.
struct TextView {
  std::string_view ascii;
  std::u32string_view chars;

  bool is_ascii() const { return chars.empty(); }
  std::size_t size() const { return is_ascii() ? ascii.size() : chars.size(); }
};

class Scorer {
 public:
  // Makes `pattern` the one that `score(text)` scores against; it must
  // outlive that use. Done once for the many paths of a pass.
  void use(const Pattern& pattern);
  // The sum of the fuzzy terms' scores, or none when a term does not match
  // (a negated term matches when the path does not contain it).
  std::optional<std::uint32_t> score(TextView text);
  std::optional<std::uint32_t> score(const Pattern& pattern, TextView text) {
    use(pattern);
    return score(text);
  }

  // Appends the character positions where `term` matches best and answers
  // the term's score; none when it does not match (a negated term adds no
  // positions and scores 0). This fills the whole table of the term against
  // the text, which `score` avoids: the two must agree.
  std::optional<std::uint32_t> positions(const Term& term, TextView text, std::vector<std::uint32_t>& out);

 private:
  std::vector<std::int32_t> row_a_, row_b_, bonus_a_, bonus_b_, bonus_;
  std::vector<char32_t> keys_;
  std::vector<std::int32_t> from_;
  std::vector<std::uint32_t> first_, last_;
  std::vector<SparseCell> cells_a_, cells_b_;
  const Pattern* pattern_ = nullptr;
  std::vector<ByteProbe> probes_;  // the pattern's characters as ASCII bytes
  BytePositions marks_;
};

}  // namespace vesk::fuzzy_file_search
