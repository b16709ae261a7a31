#include "fuzzy-file-search/scorer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "fuzzy-file-search/byte_positions.hpp"
#include "fuzzy-file-search/path_text.hpp"
#include "support/utf8.hpp"

namespace vesk::fuzzy_file_search {
namespace {

constexpr std::int32_t kScoreMatch = 16;
constexpr std::int32_t kGapStart = -3;
constexpr std::int32_t kGapExtension = -1;
constexpr std::int32_t kBonusBoundary = kScoreMatch / 2;
constexpr std::int32_t kBonusNonWord = kScoreMatch / 2;
constexpr std::int32_t kBonusCamel123 = kBonusBoundary + kGapExtension;
constexpr std::int32_t kBonusConsecutive = -(kGapStart + kGapExtension);
constexpr std::int32_t kFirstCharMultiplier = 2;
constexpr std::int32_t kBonusBoundaryWhite = 8;
constexpr std::int32_t kBonusBoundaryDelimiter = 9;
constexpr std::int32_t kNone = -(1 << 28);

enum class CharClass : std::uint8_t { white, non_word, delimiter, lower, upper, letter, number };

CharClass class_of(char32_t c) {
  if (c < 0x80) {
    if (c >= 'a' && c <= 'z') return CharClass::lower;
    if (c >= 'A' && c <= 'Z') return CharClass::upper;
    if (c >= '0' && c <= '9') return CharClass::number;
    if (c == '/') return CharClass::delimiter;
    if (c == ' ' || (c >= '\t' && c <= '\r')) return CharClass::white;
    return CharClass::non_word;
  }
  if (support::utf8::is_white_space(c)) return CharClass::white;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
      return CharClass::upper;
    case UTF8PROC_CATEGORY_LL:
      return CharClass::lower;
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return CharClass::letter;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return CharClass::number;
    default:
      return CharClass::non_word;
  }
}

bool is_word(CharClass c) { return c >= CharClass::lower; }

// ASCII answers from tables: the scoring loops run per character of
// millions of paths.
struct AsciiTables {
  std::array<CharClass, 128> klass{};
  std::array<char32_t, 128> lower{};
  AsciiTables() {
    for (char32_t c = 0; c < 128; ++c) {
      klass[c] = class_of(c);
      lower[c] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    }
  }
};
const AsciiTables kAscii;

CharClass fast_class(char32_t c) { return c < 128 ? kAscii.klass[c] : class_of(c); }

std::int32_t bonus_for(CharClass prev, CharClass cur) {
  if (is_word(cur)) {
    if (prev == CharClass::white) return kBonusBoundaryWhite;
    if (prev == CharClass::delimiter) return kBonusBoundaryDelimiter;
    if (prev == CharClass::non_word) return kBonusBoundary;
    if ((prev == CharClass::lower && cur == CharClass::upper) ||
        (prev != CharClass::number && cur == CharClass::number)) {
      return kBonusCamel123;
    }
    return 0;
  }
  if (cur == CharClass::white) return kBonusBoundaryWhite;
  return kBonusNonWord;
}

// The two text forms behind one interface, so the hot loops are compiled
// for each without a branch per character.
struct AsciiText {
  std::string_view s;
  std::size_t size() const { return s.size(); }
  char32_t at(std::size_t i) const { return static_cast<unsigned char>(s[i]); }
};
// How a term compares ASCII text: folding is the only change that can
// apply to it.
struct AsciiKey {
  bool fold;
  char32_t operator()(char32_t c) const { return fold ? kAscii.lower[c & 0x7F] : c; }
};
struct TermKey {
  const Term* term;
  char32_t operator()(char32_t c) const { return term->key(c); }
};
struct WideText {
  std::u32string_view s;
  std::size_t size() const { return s.size(); }
  char32_t at(std::size_t i) const { return s[i]; }
};

template <class Text, class Key>
bool contains(const Term& term, const Text& text, Key key) {
  const std::size_t m = term.chars.size();
  const std::size_t n = text.size();
  if (m > n) return false;
  for (std::size_t start = 0; start + m <= n; ++start) {
    std::size_t i = 0;
    while (i < m && key(text.at(start + i)) == term.chars[i]) ++i;
    if (i == m) return true;
  }
  return false;
}

}  // namespace

namespace {

// The window [start, end) that can hold a match: from the earliest place the
// first character can go to the latest place the last one can.
template <class Text, class Key>
bool find_window(const Term& term, const Text& text, Key key, std::size_t& start, std::size_t& end) {
  const std::u32string& p = term.chars;
  const std::size_t n = text.size();
  std::size_t j = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    while (j < n && key(text.at(j)) != p[i]) ++j;
    if (j == n) return false;
    if (i == 0) start = j;
    ++j;
  }
  std::size_t last = n;
  while (last > j - 1 && key(text.at(last - 1)) != p.back()) --last;
  end = last;
  return true;
}

}  // namespace

// One dynamic-programming pass over the window: row i holds, for each
// position where pattern character i can sit, the best score of the first
// i + 1 characters ending there, and the bonus of the consecutive run it
// belongs to (a run keeps the bonus of its start: "src" matched at a word
// start scores the boundary on every character).
template <class Text, class Key>
static std::optional<std::uint32_t> fuzzy(const Term& term, const Text& text, Key key, std::vector<std::int32_t>& row_a,
                                          std::vector<std::int32_t>& row_b, std::vector<std::int32_t>& run_a,
                                          std::vector<std::int32_t>& run_b, std::vector<std::int32_t>& bonus,
                                          std::vector<char32_t>& keys, std::vector<std::int32_t>* from,
                                          std::size_t* window_start) {
  std::size_t start = 0;
  std::size_t end = 0;
  if (!find_window(term, text, key, start, end)) return std::nullopt;
  const std::size_t w = end - start;
  const std::size_t m = term.chars.size();
  keys.resize(w);
  bonus.resize(w);
  CharClass prev = start == 0 ? CharClass::delimiter : fast_class(text.at(start - 1));
  for (std::size_t k = 0; k < w; ++k) {
    const char32_t c = text.at(start + k);
    const CharClass cur = fast_class(c);
    bonus[k] = bonus_for(prev, cur);
    keys[k] = key(c);
    prev = cur;
  }
  // Every cell of a row is written before it is read, except the run
  // bonuses, which are read only where the score is set.
  row_a.resize(w);
  row_b.resize(w);
  run_a.resize(w);
  run_b.resize(w);
  if (from != nullptr) from->assign(m * w, -1);
  std::vector<std::int32_t>* prev_row = &row_a;
  std::vector<std::int32_t>* cur_row = &row_b;
  std::vector<std::int32_t>* prev_run = &run_a;
  std::vector<std::int32_t>* cur_run = &run_b;
  const char32_t p0 = term.chars[0];
  for (std::size_t k = 0; k < w; ++k) {
    if (keys[k] == p0) {
      (*prev_row)[k] = kScoreMatch + bonus[k] * kFirstCharMultiplier;
      (*prev_run)[k] = bonus[k];
    } else {
      (*prev_row)[k] = kNone;
    }
  }
  for (std::size_t i = 1; i < m; ++i) {
    const char32_t pc = term.chars[i];
    std::int32_t gap = kNone;
    std::int32_t gap_from = -1;
    auto& pr = *prev_row;
    auto& cr = *cur_row;
    auto& prun = *prev_run;
    auto& crun = *cur_run;
    for (std::size_t k = 0; k < w; ++k) {
      if (k >= 2) {
        const std::int32_t extended = gap + kGapExtension;
        const std::int32_t opened = pr[k - 2] + kGapStart;
        if (opened >= extended) {
          gap = opened;
          gap_from = static_cast<std::int32_t>(k - 2);
        } else {
          gap = extended;
        }
      }
      if (keys[k] != pc) {
        cr[k] = kNone;
        continue;
      }
      std::int32_t consecutive = kNone;
      std::int32_t run = 0;
      if (k >= 1 && pr[k - 1] > kNone / 2) {
        run = std::max({prun[k - 1], bonus[k], kBonusConsecutive});
        consecutive = pr[k - 1] + kScoreMatch + run;
      }
      const std::int32_t gapped = gap > kNone / 2 ? gap + kScoreMatch + bonus[k] : kNone;
      if (consecutive >= gapped && consecutive > kNone / 2) {
        cr[k] = consecutive;
        crun[k] = run;
        if (from != nullptr) (*from)[i * w + k] = static_cast<std::int32_t>(k - 1);
      } else if (gapped > kNone / 2) {
        cr[k] = gapped;
        crun[k] = bonus[k];
        if (from != nullptr) (*from)[i * w + k] = gap_from;
      } else {
        cr[k] = kNone;
      }
    }
    std::swap(prev_row, cur_row);
    std::swap(prev_run, cur_run);
  }
  const auto& last = *prev_row;
  std::int32_t best = kNone;
  std::size_t best_at = 0;
  for (std::size_t k = 0; k < w; ++k) {
    if (last[k] > best) {
      best = last[k];
      best_at = k;
    }
  }
  if (best <= kNone / 2) return std::nullopt;
  if (from != nullptr) {
    // Leave the end position in the first slot of the table for the caller.
    *window_start = start;
    from->push_back(static_cast<std::int32_t>(best_at));
  }
  return static_cast<std::uint32_t>(std::max(best, 0));
}

namespace {

// Where a term's characters occur, found by comparing each character.
template <class Text, class Key>
struct ScannedChars {
  const std::u32string* p;
  const Text* text;
  Key key;

  std::size_t next(std::size_t i, std::size_t from) const {
    const std::size_t n = text->size();
    while (from < n && key(text->at(from)) != (*p)[i]) ++from;
    return from;
  }
  std::size_t previous(std::size_t i, std::size_t before) const {
    while (before > 0) {
      --before;
      if (key(text->at(before)) == (*p)[i]) return before;
    }
    return text->size();
  }
  template <class Fn>
  void each(std::size_t i, std::size_t from, std::size_t to, Fn fn) const {
    for (std::size_t k = from; k <= to; ++k) {
      if (key(text->at(k)) == (*p)[i]) fn(k);
    }
  }
};

// Where a term's characters occur in an ASCII text, from the marks made
// for the whole pattern (the term's rows start at `base`).
struct MarkedChars {
  const BytePositions* marks;
  std::size_t base;

  std::size_t next(std::size_t i, std::size_t from) const { return marks->next(base + i, from); }
  std::size_t previous(std::size_t i, std::size_t before) const { return marks->previous(base + i, before); }
  template <class Fn>
  void each(std::size_t i, std::size_t from, std::size_t to, Fn fn) const {
    marks->each(base + i, from, to, fn);
  }
};

ByteProbe probe_for(const Term& term, char32_t c) {
  ByteProbe probe;
  if (c >= 0x80) {
    probe.never = true;
    return probe;
  }
  probe.byte = static_cast<unsigned char>(c);
  // A folded term holds lower-case letters; the case bit lets the upper-case
  // one match too.
  if (!term.case_sensitive && c >= 'a' && c <= 'z') probe.fold = 0x20;
  return probe;
}

// The earliest place of each character in turn (the greedy forward scan):
// false when the term's characters do not all appear in order.
template <class Occurrences>
bool first_places(const Occurrences& occ, std::size_t m, std::size_t n, std::uint32_t* first) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < m; ++i) {
    j = occ.next(i, j);
    if (j >= n) return false;
    first[i] = static_cast<std::uint32_t>(j);
    ++j;
  }
  return true;
}

// The same recurrence as `fuzzy`, evaluated only where the term's
// characters occur: a cell where the text does not hold the row's character
// is never set, and a gap's score depends only on where it opened, so the
// best gap into a cell is a running maximum over the earlier cells of the
// row before. Each row is further limited to the span its character can
// take in some complete match: from where the greedy forward scan puts it
// (`first`) to where the greedy backward scan does. Cells outside that span
// cannot reach the last row, so the score is the one every cell would give.
template <class Text, class Occurrences>
std::optional<std::uint32_t> sparse(const Text& text, const Occurrences& occ, std::size_t m,
                                    const std::uint32_t* first, std::vector<std::uint32_t>& last,
                                    std::vector<SparseCell>& row_a, std::vector<SparseCell>& row_b) {
  if (last.size() < m) last.resize(m);
  std::size_t limit = text.size();
  for (std::size_t i = m; i-- > 0;) {
    limit = occ.previous(i, limit);
    last[i] = static_cast<std::uint32_t>(limit);
  }
  const auto bonus_at = [&](std::size_t k) {
    return bonus_for(k == 0 ? CharClass::delimiter : fast_class(text.at(k - 1)), fast_class(text.at(k)));
  };

  std::vector<SparseCell>* prev = &row_a;
  std::vector<SparseCell>* cur = &row_b;
  prev->clear();
  occ.each(0, first[0], last[0], [&](std::size_t k) {
    const std::int32_t b = bonus_at(k);
    prev->push_back({static_cast<std::int32_t>(k), kScoreMatch + b * kFirstCharMultiplier, b});
  });
  for (std::size_t i = 1; i < m; ++i) {
    cur->clear();
    const SparseCell* before = prev->data();
    const SparseCell* const before_end = before + prev->size();
    // The best of score - position * extension over the cells of the row
    // before that lie at least two places back.
    std::int32_t opened = kNone;
    occ.each(i, first[i], last[i], [&](std::size_t k) {
      const auto at = static_cast<std::int32_t>(k);
      while (before != before_end && before->pos <= at - 2) {
        opened = std::max(opened, before->value - before->pos * kGapExtension);
        ++before;
      }
      const std::int32_t b = bonus_at(k);
      std::int32_t consecutive = kNone;
      std::int32_t run = 0;
      if (before != before_end && before->pos == at - 1) {
        run = std::max({before->run, b, kBonusConsecutive});
        consecutive = before->value + kScoreMatch + run;
      }
      const std::int32_t gapped =
          opened > kNone / 2 ? opened + kGapStart + (at - 2) * kGapExtension + kScoreMatch + b : kNone;
      if (consecutive >= gapped && consecutive > kNone / 2) {
        cur->push_back({at, consecutive, run});
      } else if (gapped > kNone / 2) {
        cur->push_back({at, gapped, b});
      }
    });
    if (cur->empty()) return std::nullopt;
    std::swap(prev, cur);
  }
  std::int32_t best = kNone;
  for (const auto& cell : *prev) best = std::max(best, cell.value);
  if (best <= kNone / 2) return std::nullopt;
  return static_cast<std::uint32_t>(std::max(best, 0));
}

// Every term against one text: `occurrences(term, base)` tells where a
// term's characters are, `key(term)` how the text compares for it.
template <class Text, class OccurrencesFor, class KeyFor>
std::optional<std::uint32_t> score_terms(const Pattern& pattern, const Text& text, OccurrencesFor occurrences,
                                         KeyFor key, std::vector<std::uint32_t>& first,
                                         std::vector<std::uint32_t>& last, std::vector<SparseCell>& row_a,
                                         std::vector<SparseCell>& row_b) {
  // Cheap checks of every term before the costly scoring of any: most
  // paths fail one of them.
  std::size_t chars = 0;
  for (const auto& term : pattern.terms) chars += term.chars.size();
  // Grown only: a resize that shrinks and grows again would clear it per path.
  if (first.size() < chars) first.resize(chars);
  std::size_t base = 0;
  for (const auto& term : pattern.terms) {
    if (term.negated) {
      if (contains(term, text, key(term))) return std::nullopt;
      continue;
    }
    const std::size_t m = term.chars.size();
    if (!first_places(occurrences(term, base), m, text.size(), first.data() + base)) return std::nullopt;
    base += m;
  }
  std::uint32_t total = 0;
  base = 0;
  for (const auto& term : pattern.terms) {
    if (term.negated) continue;
    const std::size_t m = term.chars.size();
    const auto s = sparse(text, occurrences(term, base), m, first.data() + base, last, row_a, row_b);
    if (!s) return std::nullopt;
    total += *s;
    base += m;
  }
  return total;
}

template <class Fn>
auto with_text(const Term& term, TextView text, Fn fn) {
  if (text.is_ascii()) return fn(AsciiText{text.ascii}, AsciiKey{!term.case_sensitive});
  return fn(WideText{text.chars}, TermKey{&term});
}

}  // namespace

void Scorer::use(const Pattern& pattern) {
  pattern_ = &pattern;
  probes_.clear();
  for (const auto& term : pattern.terms) {
    if (term.negated) continue;
    for (const char32_t c : term.chars) probes_.push_back(probe_for(term, c));
  }
}

std::optional<std::uint32_t> Scorer::score(TextView text) {
  const Pattern& pattern = *pattern_;
  if (text.is_ascii()) {
    marks_.mark(text.ascii, probes_);
    return score_terms(
        pattern, AsciiText{text.ascii}, [&](const Term&, std::size_t base) { return MarkedChars{&marks_, base}; },
        [](const Term& term) { return AsciiKey{!term.case_sensitive}; }, first_, last_, cells_a_, cells_b_);
  }
  const WideText wide{text.chars};
  return score_terms(
      pattern, wide,
      [&](const Term& term, std::size_t) {
        return ScannedChars<WideText, TermKey>{&term.chars, &wide, TermKey{&term}};
      },
      [](const Term& term) { return TermKey{&term}; }, first_, last_, cells_a_, cells_b_);
}

std::optional<std::uint32_t> Scorer::positions(const Term& term, TextView text, std::vector<std::uint32_t>& out) {
  if (term.negated) {
    const bool absent = with_text(term, text, [&](const auto& t, auto key) { return !contains(term, t, key); });
    return absent ? std::optional<std::uint32_t>(0) : std::nullopt;
  }
  std::size_t start = 0;
  const auto s = with_text(term, text, [&](const auto& t, auto key) {
    return fuzzy(term, t, key, row_a_, row_b_, bonus_a_, bonus_b_, bonus_, keys_, &from_, &start);
  });
  if (!s) return std::nullopt;
  const std::size_t m = term.chars.size();
  const std::size_t w = keys_.size();
  std::vector<std::uint32_t> found(m);
  auto k = static_cast<std::int32_t>(from_.back());
  for (std::size_t i = m; i-- > 0;) {
    found[i] = static_cast<std::uint32_t>(start + static_cast<std::size_t>(k));
    if (i > 0) k = from_[i * w + static_cast<std::size_t>(k)];
  }
  out.insert(out.end(), found.begin(), found.end());
  return s;
}

}  // namespace vesk::fuzzy_file_search
