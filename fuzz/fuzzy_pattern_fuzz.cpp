// The file finder's query against one path (the first line feed between
// them): the score it ranks by is the sum of the terms' scores of the full
// table, and each term's positions are increasing characters of the path
// that the term's characters compare equal to, one per character.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "fuzzy-file-search/path_text.hpp"
#include "fuzzy-file-search/pattern.hpp"
#include "fuzzy-file-search/scorer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk::fuzzy_file_search;
  using vesk::fuzz::check;
  const std::string_view input = vesk::fuzz::as_text(data, size);
  const std::size_t lf = input.find('\n');
  if (lf == std::string_view::npos) return 0;
  const std::string_view query = input.substr(0, lf);
  const std::string path(input.substr(lf + 1));
  const std::u32string chars = matcher_chars(path);
  const TextView text{path, chars};

  const Pattern pattern = parse_pattern(query);
  Scorer fast;
  Scorer full;
  std::optional<std::uint32_t> expected = 0;
  for (const Term& term : pattern.terms) {
    std::vector<std::uint32_t> positions;
    const auto score = full.positions(term, text, positions);
    if (!score) {
      expected.reset();
      break;
    }
    *expected += *score;
    if (term.negated) {
      check(positions.empty(), "a negated term marks no position");
      continue;
    }
    check(positions.size() == term.chars.size(), "a term marks one position per character");
    for (std::size_t i = 0; i < positions.size(); ++i) {
      check(positions[i] < text.size(), "a position lies within the path");
      check(i == 0 || positions[i - 1] < positions[i], "positions increase");
      const char32_t c = text.is_ascii() ? static_cast<unsigned char>(path[positions[i]]) : chars[positions[i]];
      check(term.key(c) == term.chars[i], "a position holds the term's character");
    }
  }
  check(fast.score(pattern, text) == expected, "the ranking score is the full table's");
  return 0;
}
