#include "config-types/directory_override.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace vesk::config_types {

namespace utf8 = support::utf8;

namespace {

std::string slashes_forward(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Lossy UTF-8, "\" as "/", trailing "/" removed unless nothing would remain.
std::string normalize(std::string_view path) {
  std::string text = slashes_forward(utf8::decode_lossy(path));
  const auto last = text.find_last_not_of('/');
  if (last != std::string::npos) text.resize(last + 1);
  return text;
}

std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (auto d = utf8::decode_at(text, i)) {
      out.push_back(d->code_point);
      i += d->length;
    } else {
      out.push_back(0xFFFD);
      i += utf8::invalid_run_length(text, i);
    }
  }
  return out;
}

// "*" and "?" inside one segment. The single remembered star makes this
// O(|p|·|s|) at worst: each restart moves `mark` on by one.
bool segment_matches(std::u32string_view p, std::u32string_view s) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t star = std::u32string_view::npos;
  std::size_t mark = 0;
  while (j < s.size()) {
    if (i < p.size() && p[i] == U'*') {
      star = i++;
      mark = j;
    } else if (i < p.size() && (p[i] == U'?' || p[i] == s[j])) {
      ++i;
      ++j;
    } else if (star != std::u32string_view::npos) {
      j = ++mark;
      i = star + 1;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == U'*') ++i;
  return i == p.size();
}

// Whether the segment lists match, "**" standing for any number of whole
// segments. Tried naively, every "**" multiplies the ways to split the
// directory, which a hostile pattern ("**/**/**/…/x") turns into exponential
// time. So this fills the table "rest of the pattern from i matches the
// directory from j" from the last pattern segment backwards, one row at a
// time: O(|P|·|D|) row steps plus the segment comparisons.
bool segments_match(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& dir) {
  const std::size_t m = dir.size();
  std::vector<std::u32string> dir_chars;
  dir_chars.reserve(m);
  for (auto d : dir) dir_chars.push_back(code_points(d));

  // next[j]: pattern[i + 1 ..] matches dir[j ..]. Past the last segment only
  // the empty rest of the directory matches.
  std::vector<char> next(m + 1, 0);
  next[m] = 1;
  std::vector<char> row(m + 1, 0);
  for (std::size_t i = pattern.size(); i-- > 0;) {
    if (pattern[i] == "**") {
      // Any k ≥ j: a suffix OR over next.
      char any = 0;
      for (std::size_t j = m + 1; j-- > 0;) {
        any = static_cast<char>(any | next[j]);
        row[j] = any;
      }
    } else {
      const std::u32string p = code_points(pattern[i]);
      row[m] = 0;
      for (std::size_t j = 0; j < m; ++j) row[j] = next[j + 1] && segment_matches(p, dir_chars[j]) ? 1 : 0;
    }
    std::swap(row, next);
  }
  return next[0] != 0;
}

}  // namespace

bool directory_pattern_matches(std::string_view pattern, std::string_view directory,
                               std::optional<std::string_view> user_home) {
  std::string pattern_text;
  if (!pattern.empty() && pattern.front() == '~') {
    if (!user_home) return false;
    std::string_view rest = pattern.substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    pattern_text = normalize(*user_home);
    if (!rest.empty()) {
      pattern_text += '/';
      pattern_text += slashes_forward(std::string(rest));
    }
  } else {
    pattern_text = slashes_forward(std::string(pattern));
  }
  const std::string dir_text = normalize(directory);
  return segments_match(split_segments(pattern_text), split_segments(dir_text));
}

std::expected<void, std::string> DirectoryOverride::check() const {
  if (utf8::trim_white_space(match).empty())
    return std::unexpected(std::string("dir.match must not be empty"));
  if (!provider && !model) {
    return std::unexpected(
        fmt::format("dir entry for match = \"{}\" sets neither provider nor model", match));
  }
  if (provider && provider->empty()) {
    return std::unexpected(fmt::format("dir.provider must not be empty (match = \"{}\")", match));
  }
  return {};
}

bool DirectoryOverride::matches(std::string_view directory, std::optional<std::string_view> user_home) const {
  return directory_pattern_matches(match, directory, user_home);
}

}  // namespace vesk::config_types
