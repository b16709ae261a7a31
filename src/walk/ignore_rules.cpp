/*
 * Reads gitignore-style text into ordered rules and says whether a path is left out. parse feeds
 * each line to add_line, which turns its markers into IgnoreRule flags and compiles the rest into
 * a glob; match then asks the rules from last to first. GlobOverrides keeps such rules with braces
 * enabled and inverts their answers.
 */
#include "walk/ignore_rules.hpp"

#include <fmt/format.h>

namespace vesk::walk {
namespace {

// Git drops trailing blanks unless the last one is escaped with '\'. Tabs stay.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
      continue;
    }
    if (line[i] == '\\') {
      ++i;
      if (i == line.size()) return line;  // a dangling '\' keeps the line whole
    }
    last_space = std::string_view::npos;
  }
  if (last_space != std::string_view::npos) end = last_space;
  return line.substr(0, end);
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text, std::vector<std::string>* errors) {
  IgnoreRules rules;
  // A leading UTF-8 byte order mark is dropped so the first rule still matches.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto added = rules.add_line(line);
    if (!added && errors != nullptr) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      errors->push_back(fmt::format("line {}: `{}`: {}", number, line, added.error()));
    }
  }
  return rules;
}

std::expected<void, std::string> IgnoreRules::add_line(std::string_view line, GlobSyntax syntax) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Only a '#' in first place makes a comment; "\#hash" reaches the glob, which reads the escape.
  if (line.empty() || line.front() == '#') return {};
  line = trim_trailing_spaces(line);
  IgnoreRule rule;
  if (line.starts_with('!')) {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (line.ends_with('/')) {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return {};
  // This is checked before the leading '/' goes and after the trailing one: "/top" is anchored,
  // while "build/" matches the name at any depth.
  rule.anchored = line.find('/') != std::string_view::npos;
  if (line.starts_with('/')) line.remove_prefix(1);
  auto glob = IgnoreGlob::compile(line, syntax);
  if (!glob) return std::unexpected(std::move(glob.error()));
  rule.glob = std::move(*glob);
  rules_.push_back(std::move(rule));
  return {};
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return IgnoreMatch::none;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Walking backwards, the first hit is the last matching rule.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->anchored ? path : name)) {
      return it->negated ? IgnoreMatch::allow : IgnoreMatch::ignore;
    }
  }
  return IgnoreMatch::none;
}

std::expected<GlobOverrides, std::string> GlobOverrides::build(const std::vector<std::string>& globs) {
  GlobOverrides overrides;
  for (const auto& glob : globs) {
    auto added = overrides.rules_.add_line(glob, GlobSyntax{.braces = true});
    if (!added) return std::unexpected(std::move(added.error()));
  }
  for (const auto& rule : overrides.rules_.rules()) {
    if (!rule.negated) overrides.has_allow_globs_ = true;
  }
  return overrides;
}

IgnoreMatch GlobOverrides::match(std::string_view path, bool is_dir) const {
  switch (rules_.match(path, is_dir)) {
    case IgnoreMatch::ignore:  // a plain glob matched
      return IgnoreMatch::allow;
    case IgnoreMatch::allow:  // a "!" glob matched
      return IgnoreMatch::ignore;
    case IgnoreMatch::none:
      break;
  }
  // With any plain glob present, an unmatched file is left out, while directories get none so the
  // walk still enters them. With only "!" globs, unmatched entries are left to the other rules.
  return has_allow_globs_ && !is_dir ? IgnoreMatch::ignore : IgnoreMatch::none;
}

}  // namespace vesk::walk
