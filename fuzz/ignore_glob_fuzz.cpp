// Ignore globs against git's rules: the input is a pattern and a path (the
// first line feed between them), matched by our glob and by a reference
// that follows git's own wildmatch step by step (pathname mode, no case
// folding, git's character classes). The two must agree; a pattern our
// glob refuses must be one git matches nothing with.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "walk/ignore_glob.hpp"

namespace {

enum Outcome { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

using uchar = unsigned char;

// git's character classes are ASCII only, and its space is tab, line feed,
// carriage return and space (no vertical tab or form feed).
bool is_ascii_alpha(uchar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(uchar c) { return c >= '0' && c <= '9'; }

bool in_class(std::string_view name, uchar c, bool& known) {
  known = true;
  if (name == "alnum") return is_ascii_alpha(c) || is_ascii_digit(c);
  if (name == "alpha") return is_ascii_alpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "digit") return is_ascii_digit(c);
  if (name == "graph") return c > 0x20 && c < 0x7F;
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return c >= 0x20 && c < 0x7F;
  if (name == "punct") return c > 0x20 && c < 0x7F && !is_ascii_alpha(c) && !is_ascii_digit(c);
  if (name == "space") return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  known = false;
  return false;
}

bool is_glob_special(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// git's matcher tries every way its stars can split the text, which takes
// exponential time on some patterns; the outcome of each call depends only
// on where it starts in both strings, so remembering it changes nothing but
// the time.
struct Memo {
  const uchar* pattern;
  const uchar* text;
  std::size_t text_size;
  std::vector<signed char> outcomes;  // -1: not known yet
};

Outcome dowild(Memo& memo, const uchar* p, const uchar* text);

Outcome wildmatch(Memo& memo, const uchar* p, const uchar* text) {
  signed char& known =
      memo.outcomes[static_cast<std::size_t>(p - memo.pattern) * (memo.text_size + 1) +
                    static_cast<std::size_t>(text - memo.text)];
  if (known < 0) known = static_cast<signed char>(dowild(memo, p, text));
  return static_cast<Outcome>(known);
}

// Both strings end with a NUL, as git's do.
Outcome dowild(Memo& memo, const uchar* p, const uchar* text) {
  const uchar* const pattern = memo.pattern;
  for (uchar p_ch; (p_ch = *p) != '\0'; ++text, ++p) {
    uchar t_ch = *text;
    if (t_ch == '\0' && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        p_ch = *++p;
        if (t_ch != p_ch) return kNoMatch;
        continue;
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash = false;
        if (*++p == '*') {
          // Whether the stars start the pattern or follow a '/'.
          const bool after_slash = p - pattern < 2 || p[-2] == '/';
          while (*++p == '*') {
          }
          if (after_slash &&
              (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            if (p[0] == '/' && wildmatch(memo, p + 1, text) == kMatch) return kMatch;
            match_slash = true;
          }
        }
        if (*p == '\0') {
          if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/')) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && *p == '/') {
          const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
          if (!slash) return kNoMatch;
          text = reinterpret_cast<const uchar*>(slash);
          break;  // the slash is matched by the loop
        }
        for (;;) {
          if (t_ch == '\0') break;
          if (!is_glob_special(*p)) {
            p_ch = *p;
            while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
              if (t_ch == p_ch) break;
              ++text;
            }
            if (t_ch != p_ch) return kNoMatch;
          }
          const Outcome matched = wildmatch(memo, p, text);
          if (matched != kNoMatch) {
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          t_ch = *++text;
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = *++p;
        if (p_ch == '^') p_ch = '!';
        const bool negated = p_ch == '!';
        if (negated) p_ch = *++p;
        uchar prev_ch = 0;
        bool matched = false;
        do {
          if (!p_ch) return kAbortAll;
          if (p_ch == '\\') {
            p_ch = *++p;
            if (!p_ch) return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
            p_ch = *++p;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (!p_ch) return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // no range may start from the end of this one
          } else if (p_ch == '[' && p[1] == ':') {
            const uchar* s = p += 2;
            while ((p_ch = *p) && p_ch != ']') ++p;
            if (!p_ch) return kAbortAll;
            const std::ptrdiff_t i = p - s - 1;
            if (i < 0 || p[-1] != ':') {
              // No ":]": the '[' is an ordinary member.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = true;
              continue;
            }
            bool known = false;
            if (in_class({reinterpret_cast<const char*>(s), static_cast<std::size_t>(i)}, t_ch, known)) {
              matched = true;
            }
            if (!known) return kAbortAll;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
        } while (prev_ch = p_ch, (p_ch = *++p) != ']');
        if (matched == negated || t_ch == '/') return kNoMatch;
        continue;
      }
    }
  }
  return *text ? kNoMatch : kMatch;
}

bool git_matches(const std::string& pattern, const std::string& path) {
  const auto* p = reinterpret_cast<const uchar*>(pattern.c_str());
  const auto* text = reinterpret_cast<const uchar*>(path.c_str());
  Memo memo{p, text, path.size(), std::vector<signed char>((pattern.size() + 1) * (path.size() + 1), -1)};
  return wildmatch(memo, p, text) == kMatch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vesk::fuzz::as_text(data, size);
  const std::size_t lf = input.find('\n');
  // git's strings end at a NUL; long ones only slow the reference down.
  if (lf == std::string_view::npos || input.find('\0') != std::string_view::npos || size > 256) return 0;
  const std::string pattern(input.substr(0, lf));
  const std::string path(input.substr(lf + 1));
  const bool theirs = git_matches(pattern, path);
  auto glob = vesk::walk::IgnoreGlob::compile(pattern);
  if (!glob) {
    vesk::fuzz::check(!theirs, "a pattern our glob refuses matches nothing in git");
    return 0;
  }
  if (glob->matches(path) != theirs) {
    std::fprintf(stderr, "pattern `%s` path `%s`: git %s, ours %s\n", pattern.c_str(), path.c_str(),
                 theirs ? "matches" : "does not match", theirs ? "does not" : "does");
    vesk::fuzz::fail("our glob and git's wildmatch agree");
  }
  return 0;
}
