// The rules of one file in gitignore syntax (.gitignore, .ignore, a
// repository's info/exclude, the global excludes file), read as git reads
// them, and the glob overrides of a directory walk. The walk (dir_walk.hpp)
// keeps one IgnoreRules per file it reads and asks them, deepest first,
// whether an entry is left out.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "walk/ignore_glob.hpp"

namespace vesk::walk {

enum class IgnoreMatch : std::uint8_t {
  none,    // no rule speaks about the path
  ignore,  // the last rule that matched leaves it out
  allow,   // the last rule that matched was a "!" rule: it is let through
};

struct IgnoreRule {
  IgnoreGlob glob;
  bool negated = false;   // "!pattern"
  bool dir_only = false;  // "pattern/": matches directories only
  bool anchored = false;  // held a '/': matched against the whole relative path, else the name
};

class IgnoreRules {
 public:
  // A whole file. Lines that do not compile are left out (git matches
  // nothing with them) and described in `errors`: "line 3: `[a`: unclosed
  // character class".
  static IgnoreRules parse(std::string_view text, std::vector<std::string>* errors = nullptr);

  // One line. Blank lines and comments add nothing; a line that does not
  // compile adds nothing and gives the glob's error text.
  std::expected<void, std::string> add_line(std::string_view line, GlobSyntax syntax = {});

  // `path` is relative to the directory that the rules belong to, with '/'
  // separators. The last matching rule decides.
  IgnoreMatch match(std::string_view path, bool is_dir) const;

  bool empty() const { return rules_.empty(); }
  const std::vector<IgnoreRule>& rules() const { return rules_; }

 private:
  std::vector<IgnoreRule> rules_;
};

// Glob overrides: lines in gitignore syntax (with `{a,b}` alternatives)
// rooted at the walk's root, read the other way round. A plain glob lets
// through only what it matches (directories are still entered); "!glob"
// leaves out what it matches. A match wins over ignore files and the hidden
// rule.
class GlobOverrides {
 public:
  // Fails with the glob's error text ("unclosed character class") for the
  // first line that does not compile.
  static std::expected<GlobOverrides, std::string> build(const std::vector<std::string>& globs);

  // `path` relative to the walk's root. none: the overrides leave the entry
  // to the other rules.
  IgnoreMatch match(std::string_view path, bool is_dir) const;

  bool empty() const { return rules_.empty(); }

 private:
  IgnoreRules rules_;
  bool has_allow_globs_ = false;
};

}  // namespace vesk::walk
