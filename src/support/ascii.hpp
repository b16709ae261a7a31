// ASCII case for protocol words: schemes, hosts, header names, media types,
// configuration words. Only A-Z change; every other byte, UTF-8 included,
// stays as it is, and the result never depends on the process's locale.
// Text shown to people folds case with utf8proc instead (tui/text_fold.hpp).
#pragma once

#include <string>
#include <string_view>

namespace vesk::support::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace vesk::support::ascii
