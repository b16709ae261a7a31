/*
 * Splits a query into terms and turns each term into the characters and flags the scorer compares
 * with. `split_terms` walks the bytes: whitespace ends a term, a backslash copies the next whole
 * UTF-8 character literally, and "!" at a term's start negates it. `parse_pattern` then repairs
 * invalid UTF-8, converts each term to matcher characters, and sets case and accent handling from
 * the term's own characters.
 */
#include "fuzzy-file-search/pattern.hpp"

#include <algorithm>

#include "fuzzy-file-search/path_text.hpp"
#include "support/utf8.hpp"

namespace vesk::fuzzy_file_search {
namespace {

bool is_separator(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

struct RawTerm {
  std::string text;  // UTF-8, escapes resolved
  bool negated = false;
};

std::vector<RawTerm> split_terms(std::string_view query) {
  std::vector<RawTerm> terms;
  RawTerm current;
  bool in_term = false;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    // A trailing lone backslash is not an escape; it is kept as a literal character. An escaped
    // "!" or space joins the term, so "\!a" is the plain term "!a".
    if (c == '\\' && i + 1 < query.size()) {
      // The escaped character may be a multi-byte one: copy all of it.
      const auto decoded = support::utf8::decode_at(query, i + 1);
      const std::size_t len = decoded ? decoded->length : 1;
      current.text.append(query.substr(i + 1, len));
      in_term = true;
      // Together with the loop's `++i`, this moves past the escape and all the bytes of the
      // escaped character.
      i += len;
      continue;
    }
    if (is_separator(static_cast<unsigned char>(c))) {
      if (in_term) terms.push_back(std::move(current));
      current = RawTerm{};
      in_term = false;
      continue;
    }
    // A "!" counts only at a term's start: "!!a" is the negated term "!a", and "a!b" keeps its
    // "!".
    if (c == '!' && !in_term) {
      current.negated = true;
      in_term = true;
      continue;
    }
    current.text.push_back(c);
    in_term = true;
  }
  if (in_term) terms.push_back(std::move(current));
  return terms;
}

}  // namespace

char32_t Term::key(char32_t c) const {
  // Folding comes before normalising so that "É" becomes "é" and then "e", the same order
  // `parse_pattern` applied to the term.
  if (!case_sensitive) c = fold_char(c);
  if (normalise) c = normalise_char(c);
  return c;
}

Pattern parse_pattern(std::string_view query) {
  Pattern pattern;
  for (auto& raw : split_terms(query)) {
    // A lone "!" excludes nothing yet: it is the start of a term being typed.
    if (raw.text.empty()) continue;
    const std::string valid = support::utf8::decode_lossy(raw.text);
    std::u32string chars = matcher_chars(valid);
    // An ASCII term has no matcher characters, so its bytes are widened one per character.
    if (chars.empty()) chars.assign(valid.begin(), valid.end());
    Term term;
    term.negated = raw.negated;
    term.case_sensitive = std::any_of(chars.begin(), chars.end(), is_upper_char);
    if (!term.case_sensitive) {
      for (auto& c : chars) c = fold_char(c);
    }
    // "cafe" ignores accents and matches "café", while "café" itself must match its accents
    // exactly.
    term.normalise = std::none_of(chars.begin(), chars.end(), [](char32_t c) { return normalise_char(c) != c; });
    term.chars = std::move(chars);
    pattern.terms.push_back(std::move(term));
  }
  return pattern;
}

}  // namespace vesk::fuzzy_file_search
