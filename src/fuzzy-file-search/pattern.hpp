// The query as the matcher reads it: terms separated by unescaped
// whitespace, "\" escaping the next character, a leading "!" negating a
// term (it then leaves out the paths that contain it). Each term decides its
// own case and accent handling: an upper-case letter makes it match case
// exactly, an accented letter makes it match accents exactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::fuzzy_file_search {

struct Term {
  // Folded already when the term ignores case.
  std::u32string chars;
  bool negated = false;
  bool case_sensitive = false;
  bool normalise = true;

  // A path character as this term compares it.
  char32_t key(char32_t c) const;
};

struct Pattern {
  std::vector<Term> terms;
  bool last_negated() const { return !terms.empty() && terms.back().negated; }
};

Pattern parse_pattern(std::string_view query);

}  // namespace vesk::fuzzy_file_search
